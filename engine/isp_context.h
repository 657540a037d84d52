// The run record: everything one engine run knows, created fresh by
// EngineMain and released (file list, image buffer) when the run ends.
#pragma once

#include <cstdint>

#include "engine/hooks.h"  // FlashProgress

// One firmware file named on the command line. The path refers to the
// caller's argument text; it is not copied.
struct FileNode {
    const char* Path = nullptr;
    FileNode* Next = nullptr;  // the entry added before this one
    bool IsHex = false;        // Intel HEX text, else raw binary
};

// Platform serial port state, defined by the platform file of the serial link.
struct SerialPort;
// A network port's state (engine/serial/port_network.cpp).
struct NetworkPort;
// The operations of the open port's backend (engine/serial/serial_platform.h).
struct PortBackend;

struct IspContext {
    int32_t FileFormat = 0;        // 1 Intel HEX, 0 binary, for file names that follow
    bool ProgramChip = false;      // load the image before opening the port
    bool ControlLines = false;     // drive reset / boot-loader lines via DTR and RTS
    bool ProbeOnly = false;        // the search's probe: DTR/RTS untouched, settings put back on close
    bool ControlSwap = false;      // swap DTR and RTS roles
    bool ControlInvert = false;    // invert both line levels
    FileNode* FileList = nullptr;  // last file given first
    int32_t RetryCount = 0;        // most synchronisation attempts
    uint32_t DoNotStart = 0;       // do not start the new code
    uint32_t BootHold = 0;         // keep the boot-loader line asserted
    const char* SerialPortName = nullptr;
    bool HalfDuplex = false;       // the line echoes every byte sent
    bool WriteDelay = false;       // pause 100 ms after every send
    bool DetectOnly = false;       // stop after identifying the part
    bool WipeDevice = false;       // erase the whole flash first
    bool Verify = false;           // compare flash with RAM after each copy
    uint32_t DetectedDevice = 0;   // row of the part table, 0 unknown
    const char* BaudRate = nullptr;
    char Oscillator[6] = {};       // crystal in kHz, at most 5 digits
    uint8_t* BinaryContent = nullptr;  // image; malloc'd, owned by the run
    uint32_t BinaryLength = 0;
    uint32_t BinaryOffset = 0;     // target address of image byte 0
    uint32_t StartAddress = 0;     // from a start address record, else 0
    SerialPort* SerialHandle = nullptr;  // open local port, or none
    NetworkPort* NetworkHandle = nullptr;  // open network port, or none
    const PortBackend* PortOps = nullptr;  // backend of the open port, or none
    const PortBackend* PortChoice = nullptr;  // backend the caller chose, or none: by the port's name
    bool NoSync = false;           // boot loader already synchronised
    bool SyncAnswered = false;     // the port search's "?" was answered: confirm at once
    uint32_t SerialTimeout = 0;    // receive deadline on the millisecond clock
    uint32_t RoundTripMs = 0;      // the port's round trip, measured while synchronising
    uint32_t WaitAllowanceMs = 0;  // every receive waits at least this long (from RoundTripMs)
    uint32_t AllowanceEnd = 0;     // the receive's allowance ends here, on the millisecond clock
    uint32_t ReceiveLongestMs = 0; // the longest one read of the receive armed last may sleep
    FlashProgress Flash = FlashUntouched;  // set by flash programming
    const char* ReadFlashFile = nullptr;  // -readflash=FILE: read the flash into FILE
    bool VerifyOnly = false;       // compare flash with the image, change nothing
    bool Terminal = false;         // -term: a terminal on the port once the new code runs
    bool AllowCrp = false;         // -allowcrp: program an image that locks the boot loader out (CRP3, NO_ISP)

    IspContext() = default;
    IspContext(const IspContext&) = delete;
    IspContext& operator=(const IspContext&) = delete;
    // Releases the file list and the image buffer. The port is closed by the
    // run sequence before the context goes away.
    ~IspContext();
};
