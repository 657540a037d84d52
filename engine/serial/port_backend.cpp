// Where the link's port calls go: SerialOpen takes the backend the caller
// chose (IspContext.PortChoice, the fuzz targets' port in memory) or picks
// it from the port's name (a network URL or a local serial port) and keeps
// it in IspContext.PortOps; every other call goes to that backend until
// SerialClose. With no port open, calls go to the chosen backend, else to
// the local one; their calls do nothing without a port.
#include <cctype>
#include <cstring>

#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"

// URL schemes are case-blind: RFC2217:// and Socket:// are network ports too.
static bool StartsWithScheme(const char* name, const char* scheme)
{
    for (; *scheme; ++name, ++scheme)
        if (std::tolower(static_cast<unsigned char>(*name)) != *scheme)
            return false;
    return true;
}

bool IsTelnetPortName(const char* name) { return name && StartsWithScheme(name, "rfc2217://"); }

bool IsNetworkPortName(const char* name)
{
    return name && (IsTelnetPortName(name) || StartsWithScheme(name, "socket://"));
}

static const PortBackend& Ops(IspContext* ctx)
{
    if (ctx && ctx->PortOps)
        return *ctx->PortOps;
    return ctx && ctx->PortChoice ? *ctx->PortChoice : LocalPortBackend;
}

void SerialOpen(IspContext* ctx)
{
    if (ctx->PortChoice)
        ctx->PortOps = ctx->PortChoice;
    else
        ctx->PortOps = IsNetworkPortName(ctx->SerialPortName) ? &NetworkPortBackend : &LocalPortBackend;
    try {
        ctx->PortOps->Open(ctx);
    } catch (...) {
        ctx->PortOps = nullptr;  // the failed open left nothing open
        throw;
    }
}

void SerialClose(IspContext* ctx)
{
    Ops(ctx).Close(ctx);
    ctx->PortOps = nullptr;
}

void SerialCloseFromSignal()
{
    LocalPortBackend.CloseFromSignal();
    NetworkPortBackend.CloseFromSignal();
}

void SerialSetXonXoff(IspContext* ctx, int on) { Ops(ctx).SetXonXoff(ctx, on); }

void PurgeSerial(IspContext* ctx)
{
    Ops(ctx).Purge(ctx);
    DropLinkStores();
}

void PortSetLines(IspContext* ctx, int dtr, int rts) { Ops(ctx).SetLines(ctx, dtr, rts); }

std::size_t PortWrite(IspContext* ctx, const void* data, std::size_t length)
{
    return Ops(ctx).Write(ctx, data, length);
}

bool PortOutputHeld(IspContext* ctx) { return Ops(ctx).OutputHeld(ctx); }

void PortRestartOutput(IspContext* ctx) { Ops(ctx).RestartOutput(ctx); }

std::size_t PortRead(IspContext* ctx, void* destination, std::size_t maximum, uint32_t wait)
{
    return Ops(ctx).Read(ctx, destination, maximum, wait);
}

bool PortLost(IspContext* ctx) { return Ops(ctx).Lost(ctx); }
