// Counts the reads of an open port, for tests that check how often a
// waiting link wakes: the port's backend is swapped for a copy whose Read
// counts and then hands on to the original.
#pragma once

#include "engine/isp_context.h"
#include "engine/serial/serial_platform.h"

class ReadCounter {
public:
    // ctx's port must be open; it reads through the counter until the
    // counter is gone.
    explicit ReadCounter(IspContext* ctx);
    ~ReadCounter();
    ReadCounter(const ReadCounter&) = delete;
    ReadCounter& operator=(const ReadCounter&) = delete;

    int Reads() const;

private:
    IspContext* Ctx;
    const PortBackend* Original;
    PortBackend Counting;
};
