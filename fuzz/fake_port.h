// The fuzzing serial port (fake_port.cpp): the port backend a fuzz target
// chooses for its runs, what it sets up before a run and reads back after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/serial/serial_platform.h"

// The port in memory: IspContext.PortChoice = &FakePortBackend.
extern const PortBackend FakePortBackend;

// In a stream with markers, this byte reads as the echo of the engine's last
// write (its whole text, delivered as one read of its own) ...
const uint8_t FakePortEchoMarker = 0x01;
// ... and this one as a long silence: the clock jumps by
// FakePortSilenceMilliseconds and the read comes back empty.
const uint8_t FakePortSilenceMarker = 0x02;
const uint32_t FakePortSilenceMilliseconds = 6000;

struct FakePortMode {
    bool Markers = false;    // interpret the two marker bytes
    bool LineReads = false;  // a read ends after a line feed (else: as much as asked)
};

struct FakePortStats {
    uint32_t Writes = 0;
    uint32_t EmptyReads = 0;
    uint32_t WritesWithoutPort = 0;  // the port was closed or never opened
    uint32_t ReadsWithoutPort = 0;
    int OpenPorts = 0;               // opened and not closed since start-up
};

// The stream the next reads deliver; it must outlive the run.
void FakePortSetStream(const uint8_t* data, std::size_t length, FakePortMode mode);
FakePortStats FakePortGetStats();
