#include "support/read_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace {

// One counter at a time: the backend's Read has no room for a pointer.
std::atomic<int> Count{0};
const PortBackend* Counted = nullptr;

std::size_t CountingRead(IspContext* ctx, void* destination, std::size_t maximum, uint32_t wait)
{
    Count.fetch_add(1);
    return Counted->Read(ctx, destination, maximum, wait);
}

}  // namespace

ReadCounter::ReadCounter(IspContext* ctx) : Ctx(ctx), Original(ctx->PortOps), Counting(*ctx->PortOps)
{
    Count.store(0);
    Counted = Original;
    Counting.Read = CountingRead;
    Ctx->PortOps = &Counting;
}

ReadCounter::~ReadCounter()
{
    if (Ctx->PortOps == &Counting)
        Ctx->PortOps = Original;
}

int ReadCounter::Reads() const { return Count.load(); }
