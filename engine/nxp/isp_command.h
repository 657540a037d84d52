// One ISP command's exchange with the boot loader: the command sent, its
// echo, the status and the answer lines. The sequences (identification and
// start in isp_dialogue.cpp, erase and programming, the RAM transfer,
// reading and verifying) are built from these calls and from the codec of
// uu_codec.h, never from each other's helpers.
#pragma once

#include <cstddef>
#include <cstdint>

struct IspContext;

enum { IspAnswerSize = 128 };

// Copies source into destination turning each run of CR/LF into one LF and
// dropping a run at the very start. destination may equal source.
void StripAnswer(const char* source, char* destination);

// Sends command, receives 2 lines within 5000 ms; 1 when the stripped answer
// is the command's echo followed by "0\n", else 0.
int SendCommandAndCheck(IspContext* ctx, const char* command, std::size_t answerSize, char* answer);

// SendCommandAndCheck into answer (IspAnswerSize bytes): 0 when accepted;
// when refused, prints failure and gives base plus the boot loader's status.
int SendCommandOrFail(IspContext* ctx, char* answer, const char* command, const char* failure, int base);

// Sends text and receives `lines` lines into answer (IspAnswerSize bytes),
// stripped in place.
void Exchange(IspContext* ctx, const char* text, char* answer, int lines, uint32_t timeout);

// Unsigned decimal: leading blanks and line ends skipped, stops at the first
// non-digit; a value past 32 bits reads as 0xFFFFFFFF. *end is the character
// that ended the number.
uint32_t ReadUnsigned(const char* text, const char** end);

// Answers taken line by line, as the read-side commands need them: one
// receive may bring several lines at once, and the rest waits here for the
// next line.
struct IspLineReader {
    IspContext* Ctx = nullptr;
    char Queue[4 * IspAnswerSize] = {};
    std::size_t QueueLength = 0;
};

// The next line of an answer into line (at most IspAnswerSize bytes), its
// CR LF removed; empty lines are skipped. False when no whole line came
// within the time-out; what came is dropped then.
bool ReceiveIspLine(IspLineReader* r, char* line, uint32_t timeout);

// Sends command and takes its echo and the answer's first line into first.
// False when the echo does not come back right or nothing follows it.
// answer (IspAnswerSize bytes) then holds echo and line, stripped, for
// ParseIspStatus.
bool SendCommandForLine(IspLineReader* r, const char* command, char* first, char* answer, uint32_t timeout);

// Reads one line byte by byte, so that nothing past its LF is taken (raw
// data may follow it at once). The line without CR LF; false on a time-out.
bool ReceiveLineBeforeData(IspContext* ctx, char* line, std::size_t size, uint32_t timeout);
