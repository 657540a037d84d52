// Fuzz target: a whole engine run (RunEngine: port open, dialogue from
// synchronisation to the go command, port close) against a boot loader whose
// every byte comes from the fuzz input, served by the fake serial port
// (fuzz/fake_port.cpp), the port backend this target chooses for its runs.
// fuzz-backend: fake_port
//
// Input layout:
//   byte 0  options: 01 markers (fake_port.h), 02 line-at-a-time reads,
//           04 -wipe, 08 -Verify, 10 half-duplex, 20 -donotstart,
//           40 -detectonly, 80 -nosync
//   byte 1  image: bits 0-1 length (64, 1000, 4200, 9000 bytes), 04 linked
//           at the RAM start of the LPC17xx parts (a RAM download there,
//           started at 0x10000400),
//           08 write delay, 10 target control lines, 20 every read dumped
//           (level 5), 40 -verifyonly (the flash read and compared with
//           the image), 80 -readflash into a file in the temporary folder
//   rest    what the boot loader "answers", read by read.
//
// Replaying one input with its log on standard output:
//   DIALOGUE_FUZZ_LOG=1 build-fuzz/dialogue_fuzz INPUT
//
// Every run must end with 0 or a failure code (1, or 0x1001 and above) and
// the port closed; nothing may be sent or read without an open port.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine_main.h"
#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "fuzz/fake_port.h"
#include "fuzz/fuzz_support.h"

namespace {

// The serial link keeps text carried over from one answer and the echo of a
// half-duplex send from one run to the next. Each input starts without
// either, so that it replays the same way.
void ClearLinkStores()
{
    FakePortSetStream(nullptr, 0, FakePortMode{});
    IspContext ctx;
    ctx.PortChoice = &FakePortBackend;
    SerialOpen(&ctx);
    char buffer[128];
    std::size_t length = 0;
    ReceiveAnswer(&ctx, buffer, sizeof buffer - 1, &length, 1000, 0);
    ctx.HalfDuplex = true;
    SerialSendString(&ctx, "?");  // a lone "?" awaits no echo
    SerialClose(&ctx);
}

const uint32_t ImageLengths[4] = {64, 1000, 4200, 9000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    static bool showLog = false;
    if (!ready) {
        showLog = std::getenv("DIALOGUE_FUZZ_LOG") != nullptr;
        if (!showLog)
            SetDiagSink(DiscardLog);
        ready = true;
    }
    if (size < 2)
        return 0;
    uint8_t options = data[0];
    uint8_t imageChoice = data[1];

    ClearLinkStores();
    Verbosity = imageChoice & 0x20 ? 5 : 3;
    SyncAttemptLimit = 0;
    AbortPending = false;

    IspContext ctx;
    ctx.FileFormat = 1;
    ctx.ProgramChip = false;  // the image is set up here, not loaded
    ctx.RetryCount = 3;
    ctx.SerialPortName = "fuzz";
    ctx.PortChoice = &FakePortBackend;
    ctx.BaudRate = "115200";
    std::memcpy(ctx.Oscillator, "12000", 6);
    ctx.WipeDevice = options & 0x04;
    ctx.Verify = options & 0x08;
    ctx.HalfDuplex = options & 0x10;
    ctx.DoNotStart = options & 0x20 ? 1 : 0;
    ctx.DetectOnly = options & 0x40;
    ctx.NoSync = options & 0x80;
    ctx.WriteDelay = imageChoice & 0x08;
    ctx.ControlLines = imageChoice & 0x10;
    ctx.VerifyOnly = imageChoice & 0x40;
    static const std::string readFile =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/dialogue_fuzz_read.hex";
    if (imageChoice & 0x80)
        ctx.ReadFlashFile = readFile.c_str();

    uint32_t length = ImageLengths[imageChoice & 3];
    if (!MakeFuzzImage(&ctx, length))
        return 0;
    if (length > 2000)
        std::memset(ctx.BinaryContent + 1024, 0xFF, 1024);  // a stretch of erased bytes
    ctx.BinaryOffset = imageChoice & 0x04 ? 0x10000000u : 0;
    // A RAM image starts above the boot loader's own RAM, among the bytes
    // it sends (the short images have no such byte: they are refused).
    ctx.StartAddress = ctx.BinaryOffset + (ctx.BinaryOffset ? 0x401 : 0x101);

    FakePortMode mode;
    mode.Markers = options & 0x01;
    mode.LineReads = options & 0x02;
    FakePortSetStream(data + 2, size - 2, mode);

    int code = 0;
    try {
        code = RunEngine(&ctx);
    } catch (const IspFailure& failure) {
        code = failure.Code;
    }

    if (ctx.ReadFlashFile)
        std::remove(ctx.ReadFlashFile);  // a completed read leaves its file
    FakePortStats stats = FakePortGetStats();
    if (showLog)
        std::printf("\n[run ended with code %d (0x%X), %u writes]\n", code, static_cast<unsigned>(code),
                    static_cast<unsigned>(stats.Writes));
    if (code != 0 && code != 1 && code < 0x1001)
        std::abort();  // no other code can come out of a run on this port
    if (ctx.PortOps || stats.OpenPorts != 0)
        std::abort();  // the port was left open
    if (stats.WritesWithoutPort || stats.ReadsWithoutPort)
        std::abort();
    return 0;
}
