/*
 * Gathers the engine's output in one static string shared by every LogCapture, so constructing one
 * empties what an earlier one gathered. Text returns a reference to that string, which later
 * output or Clear changes.
 */
#include "support/log_capture.h"

#include <mutex>

static std::mutex CaptureLock;
static std::string Captured;

static void CaptureSink(const char* text, std::size_t length)
{
    std::lock_guard<std::mutex> lock(CaptureLock);
    Captured.append(text, length);
}

LogCapture::LogCapture()
{
    Clear();
    SetDiagSink(CaptureSink);
}

LogCapture::~LogCapture() { SetDiagSink(nullptr); }

const std::string& LogCapture::Text() const { return Captured; }

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(CaptureLock);
    Captured.clear();
}
