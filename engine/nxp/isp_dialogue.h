// The NXP LPC serial ISP boot-loader dialogue, from synchronisation to the
// start of the new code.
#pragma once

#include "engine/nxp/isp_command.h"

struct IspContext;

// The dialogue's own failure codes beside those of isp_command.h: a part
// that the part table does not hold, ended after its identification; an
// image for the part's RAM where FlashImagesOnly is raised, refused before
// anything is erased.
enum { UnknownPartCode = 0x1012, RamImageRefusedCode = 0x1013 };

// 0 on success (also the detect-only and do-not-start stops), otherwise a
// failure code of 0x1001 and above.
int RunNxpDialogue(IspContext* ctx);
