// Placeholder until the dialogue lands.
#include "engine/nxp/isp_dialogue.h"
int RunNxpDialogue(IspContext*) { return 0x1001; }
void StripAnswer(const char* s, char* d) { while ((*d++ = *s++)) {} }
int SendCommandAndCheck(IspContext*, const char*, std::size_t, char*) { return 0; }
