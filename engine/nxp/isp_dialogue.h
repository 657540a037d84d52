// The NXP LPC serial ISP boot-loader dialogue, from synchronisation to the
// start of the new code.
#pragma once

#include <cstddef>
#include <cstdint>

struct IspContext;

enum { IspAnswerSize = 128 };

// 0 on success (also the detect-only and do-not-start stops), otherwise a
// failure code of 0x1001 and above.
int RunNxpDialogue(IspContext* ctx);

// Copies source into destination turning each run of CR/LF into one LF and
// dropping a run at the very start. destination may equal source.
void StripAnswer(const char* source, char* destination);

// Sends command, receives 2 lines within 5000 ms; 1 when the stripped answer
// is the command's echo followed by "0\n", else 0.
int SendCommandAndCheck(IspContext* ctx, const char* command, std::size_t answerSize, char* answer);
