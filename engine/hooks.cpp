#include "engine/hooks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::atomic<int> Verbosity{2};
std::atomic<bool> UpdateRunning{false};
std::atomic<bool> AbortPending{false};
std::atomic<int> SyncAttemptLimit{16};
std::atomic<bool> FlashImagesOnly{false};

static std::atomic<DiagSink> CurrentSink{nullptr};

void SetDiagSink(DiagSink sink) { CurrentSink.store(sink); }

void FailRun(int code) { throw IspFailure{code}; }

// Drop a UTF-8 sequence that the cut at `length` left incomplete, so a file
// path cut in the middle of a character leaves no broken byte at the end.
static std::size_t CutAtCharacterBoundary(const char* text, std::size_t length)
{
    std::size_t start = length;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return length;
    unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t have = length - (start - 1);
    return (lead >= 0xC0 && have < need) ? start - 1 : length;
}

void DiagPrintf(int level, const char* format, ...)
{
    if (level > Verbosity.load(std::memory_order_relaxed))
        return;

    char text[2000];
    va_list args;
    va_start(args, format);
    int full = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (full < 0)
        return;

    std::size_t length = static_cast<std::size_t>(full);
    if (length >= sizeof text) {
        // Too long for the buffer: keep what fits, on a character boundary,
        // and keep the message's own line end so the next one starts afresh.
        std::size_t formatLength = std::strlen(format);
        bool endsLine = formatLength > 0 && format[formatLength - 1] == '\n';
        static const char mark[] = "...\n";
        std::size_t room = sizeof text - 1 - (endsLine ? sizeof mark - 1 : 0);
        length = CutAtCharacterBoundary(text, room);
        if (endsLine) {
            std::memcpy(text + length, mark, sizeof mark - 1);
            length += sizeof mark - 1;
        }
        text[length] = '\0';
    }

    DiagSink sink = CurrentSink.load();
    if (sink)
        sink(text, length);
    else
        std::fwrite(text, 1, length, stdout);
}

int ContinueSync(int attempt)
{
    if (AbortPending.exchange(false))
        return 0;
    int limit = SyncAttemptLimit.load();
    if (limit > 0 && attempt >= limit)
        return 0;
    return 1;
}

void WriteProgress(int /*byteCount*/) {}

static std::atomic<ProgressSink> CurrentProgressSink{nullptr};

void SetProgressSink(ProgressSink sink) { CurrentProgressSink.store(sink); }

void ReportStage(RunStage stage, int step, int steps)
{
    ProgressSink sink = CurrentProgressSink.load();
    if (sink)
        sink(stage, step, steps);
}

static std::atomic<HoldSink> CurrentHoldSink{nullptr};

void SetHoldSink(HoldSink sink) { CurrentHoldSink.store(sink); }

void HoldBeforeErasing(SerialNumberBytes* serial)
{
    HoldSink sink = CurrentHoldSink.load();
    if (sink)
        sink(serial);
}
