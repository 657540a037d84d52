// The NXP LPC serial ISP boot-loader dialogue, from synchronisation to the
// start of the new code.
#pragma once

#include "engine/nxp/isp_command.h"

struct IspContext;

// 0 on success (also the detect-only and do-not-start stops), otherwise a
// failure code of 0x1001 and above.
int RunNxpDialogue(IspContext* ctx);
