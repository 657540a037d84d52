// One ISP command's exchange: send, echo, status, answer lines.
#include "engine/nxp/isp_command.h"

#include <cstdio>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/isp_status.h"
#include "engine/serial/serial.h"

// Sends a command to the boot loader and takes in its echo, status and answer lines, in two
// styles. SendCommandAndCheck and Exchange ask for a given number of lines in one receive and
// strip the text in place. SendCommandForLine instead works through an IspLineReader, whose queue
// keeps what arrived beyond the current line, so the same reader must serve the rest of that
// answer. ReceiveLineBeforeData keeps no queue and takes single bytes.
void StripAnswer(const char* source, char* destination)
{
    bool atStart = true;
    bool inRun = false;
    for (; *source; ++source) {
        char c = *source;
        if (c == '\r' || c == '\n') {
            inRun = true;
            continue;
        }
        // A line end is written only once the next character is known, so output never overtakes
        // input and stripping in place works: "\r\nJ\r\r\n0\r\n" becomes "J\n0\n".
        if (inRun && !atStart)
            *destination++ = '\n';
        inRun = false;
        atStart = false;
        *destination++ = c;
    }
    if (inRun && !atStart)
        *destination++ = '\n';
    *destination = '\0';
}

int SendCommandAndCheck(IspContext* ctx, const char* command, std::size_t answerSize, char* answer)
{
    // Zero would wrap answerSize - 1 to a huge length.
    if (answerSize == 0)
        return 0;
    std::size_t length = 0;
    std::size_t commandLength = std::strlen(command);
    SerialSendString(ctx, command);
    // The echo and the shortest answer, a status digit and its line end,
    // cannot be back before the command and they have crossed the line.
    // Through a network they come later still, and in pieces as the server
    // forwards them: the wait would only add a wake-up there.
    if (!IsNetworkPortName(ctx->SerialPortName))
        SleepWhileOnLine(ctx, commandLength + 3);
    ReceiveAnswer(ctx, answer, answerSize - 1, &length, 2, 5000);

    char echo[IspAnswerSize];
    if (commandLength >= sizeof echo)
        return 0;  // no command of the dialogue is this long
    StripAnswer(command, echo);
    StripAnswer(answer, answer);

    std::size_t echoLength = std::strlen(echo);
    if (std::strncmp(answer, echo, echoLength) != 0)
        return 0;
    // The whole remainder must match, so a command that returns data lines after its status counts
    // as refused here.
    if (std::strcmp(answer + echoLength, "0\n") != 0)
        return 0;
    return 1;
}

int SendCommandOrFail(IspContext* ctx, char* answer, const char* command, const char* failure, int base)
{
    if (SendCommandAndCheck(ctx, command, IspAnswerSize, answer))
        return 0;
    DiagPrintf(1, "%s", failure);
    // answer still holds the stripped echo and status.
    return base + ParseIspStatus(answer);
}

void Exchange(IspContext* ctx, const char* text, char* answer, int lines, uint32_t timeout)
{
    std::size_t length = 0;
    SerialSendString(ctx, text);
    ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, lines, timeout);
    StripAnswer(answer, answer);
}

uint32_t ReadUnsigned(const char* text, const char** end)
{
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
        ++text;
    uint64_t value = 0;
    bool overflow = false;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            // Restarting from 0 keeps the product within 64 bits while the remaining digits are
            // consumed, so *end still lands after the number.
            value = 0;
        }
        ++text;
    }
    *end = text;
    return overflow ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

bool ReceiveIspLine(IspLineReader* r, char* line, uint32_t timeout)
{
    // Pass 0 searches the queue and receives if needed; pass 1 searches once more, then gives up.
    for (int pass = 0; pass < 2; ++pass) {
        char* end = static_cast<char*>(std::memchr(r->Queue, '\n', r->QueueLength));
        if (end) {
            std::size_t taken = static_cast<std::size_t>(end - r->Queue) + 1;
            std::size_t length = 0;
            // An overlong line is cut to 127 characters but leaves the queue whole.
            for (std::size_t i = 0; i < taken && length + 1 < IspAnswerSize; ++i)
                if (r->Queue[i] != '\r' && r->Queue[i] != '\n')
                    line[length++] = r->Queue[i];
            line[length] = '\0';
            std::memmove(r->Queue, r->Queue + taken, r->QueueLength - taken);
            r->QueueLength -= taken;
            // An empty line is a stray line end: not a line of the answer.
            if (length > 0)
                return true;
            // The loop's increment makes this 0, allowing a fresh receive after an empty line.
            pass = -1;
            continue;
        }
        // One receive may add 127 bytes, so it needs 128 free of the queue's 512.
        if (pass == 1 || r->QueueLength + IspAnswerSize > sizeof r->Queue)
            break;
        std::size_t got = 0;
        ReceiveAnswer(r->Ctx, r->Queue + r->QueueLength, IspAnswerSize - 1, &got, 1, timeout);
        r->QueueLength += got;
    }
    // A leftover fragment would otherwise be joined to the next answer.
    r->QueueLength = 0;
    line[0] = '\0';
    return false;
}

bool SendCommandForLine(IspLineReader* r, const char* command, char* first, char* answer, uint32_t timeout)
{
    char echo[IspAnswerSize];
    char line[IspAnswerSize];
    StripAnswer(command, echo);
    std::size_t echoLength = std::strlen(echo);
    // ReceiveIspLine delivers lines without LF, so "J\n" must become "J" to compare equal.
    if (echoLength > 0 && echo[echoLength - 1] == '\n')
        echo[--echoLength] = '\0';
    SerialSendString(r->Ctx, command);
    bool heard = ReceiveIspLine(r, line, timeout);
    bool right = heard && std::strcmp(line, echo) == 0 && ReceiveIspLine(r, first, timeout);
    if (!right)
        first[0] = '\0';
    // Two fields of at most 60 characters, two LFs and the zero take 123 of 128 bytes.
    std::snprintf(answer, IspAnswerSize, "%.60s\n%.60s\n", heard ? line : "", first);
    return right;
}

bool ReceiveLineBeforeData(IspContext* ctx, char* line, std::size_t size, uint32_t timeout)
{
    std::size_t length = 0;
    for (;;) {
        char c;
        // The time-out applies to each byte, not to the whole line.
        if (ReceiveExact(ctx, &c, 1, timeout) != 0)
            break;
        if (c == '\n') {
            line[length] = '\0';
            return true;
        }
        // Excess characters are dropped, yet reading continues to the LF so the data starts at the
        // next byte.
        if (c != '\r' && length + 1 < size)
            line[length++] = c;
    }
    line[length] = '\0';
    return false;
}
