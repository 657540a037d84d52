// The network port backend: a serial port reached over TCP.
//
// - "rfc2217://HOST:PORT": Telnet with the COM-PORT-OPTION (rfc2217.cpp).
//   The open negotiates the option and sets the line as a local port is set:
//   the baud rate, 8 data bits, no parity, 1 stop bit, and no flow control
//   at the server. DTR/RTS go as SET-CONTROL, the purge as PURGE-DATA, and
//   0xFF is escaped both ways.
// - "socket://HOST:PORT": raw TCP to a server whose line is set at the
//   server; no DTR/RTS, no purge beyond what has arrived here.
//
// XON/XOFF works as on a local port: the flow control at the server is off,
// and this backend plays the terminal's part. While it is on (from the open
// until SerialSetXonXoff switches it off), a received XOFF (0x13) holds the
// output back until an XON (0x11) or PortRestartOutput, and neither byte is
// delivered as data; a write held for WriteStallMilliseconds, or stopped by
// an abort request, returns PortWriteStalled.
//
// A server that closes the connection, or a connection that breaks, makes
// the port lost (PortLost), as an unplugged adapter does: reported once,
// reads then return nothing at once and writes take nothing, so the
// dialogue fails at its current step and the run ends with the loss's code.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/net_socket.h"
#include "engine/serial/rfc2217.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"

namespace {

// Connecting, and each answer the open waits for from the server.
const uint32_t ConnectMilliseconds = 5000;
const uint32_t OpenAnswerMilliseconds = 3000;
// How long a DTR/RTS change waits for the server's confirmation. Servers
// in front of a device without modem lines never confirm; after the first
// such wait the run goes on without waiting again.
const uint32_t LinesAnswerMilliseconds = 2500;  // above the longest round trip of a network port
// Data bytes handed to the connection at once: a received XOFF holds the
// output back at the next piece.
const std::size_t WritePiece = 256;
const unsigned char Xon = 0x11;
const unsigned char Xoff = 0x13;

}  // namespace

struct NetworkPort {
    IspContext* Context = nullptr;  // the run, for the loss notice
    NetSocket Socket = NoSocket;
    bool Telnet = false;
    char Name[160] = {};     // the port's name as given, for messages
    TelnetReceiver Receiver;
    unsigned char In[8192];  // the device's data, received and not yet read
    std::size_t InStart = 0;
    std::size_t InEnd = 0;
    bool FlowControl = true;  // XON/XOFF, on from the open as on a local port
    bool Held = false;        // an XOFF came and no XON since
    bool Gone = false;        // the connection ended: the port is lost
    bool LinesWarned = false; // DTR/RTS changes went unconfirmed (warned once)
};

namespace {

// The socket of the open port, for SerialCloseFromSignal. Whoever swaps it
// to NoSocket first owns the close.
std::atomic<NetSocket> OpenSocket{NoSocket};

// Splits "scheme://HOST:PORT" (HOST may be "[v6 address]"). False when the
// name is not of that form.
bool SplitName(const char* name, char* host, std::size_t hostSize, char* port, std::size_t portSize)
{
    const char* rest = std::strstr(name, "://");
    if (!rest)
        return false;
    rest += 3;
    const char* colon;
    const char* hostStart = rest;
    const char* hostEnd;
    if (*rest == '[') {
        hostStart = rest + 1;
        hostEnd = std::strchr(hostStart, ']');
        if (!hostEnd || hostEnd[1] != ':')
            return false;
        colon = hostEnd + 1;
    } else {
        colon = std::strrchr(rest, ':');
        hostEnd = colon;
    }
    if (!colon || hostEnd == hostStart)
        return false;
    std::size_t hostLength = static_cast<std::size_t>(hostEnd - hostStart);
    const char* portText = colon + 1;
    std::size_t portLength = std::strlen(portText);
    if (hostLength >= hostSize || portLength == 0 || portLength >= portSize || portLength > 5)
        return false;
    for (const char* c = portText; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    long number = std::atol(portText);
    if (number < 1 || number > 65535)
        return false;
    std::memcpy(host, hostStart, hostLength);
    host[hostLength] = 0;
    std::memcpy(port, portText, portLength + 1);
    return true;
}

void ConnectionLost(NetworkPort* port)
{
    if (port->Gone)
        return;
    port->Gone = true;
    ReportPortLost(port->Context, "the serial server closed the connection, or the network dropped it");
}

// Sends all `length` bytes (commands and escaped data alike), waiting while
// the connection takes nothing for at most `stall` milliseconds. False when
// they did not all go.
bool SendAll(NetworkPort* port, const unsigned char* bytes, std::size_t length, uint32_t stall)
{
    std::size_t sent = 0;
    uint32_t lastProgress = PortMilliseconds();
    while (sent < length && !port->Gone) {
        long n = NetSend(port->Socket, bytes + sent, length - sent, 10);
        if (n < 0) {
            ConnectionLost(port);
            return false;
        }
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            lastProgress = PortMilliseconds();
        } else if (AbortPending.load() || PortMilliseconds() - lastProgress >= stall) {
            return false;
        }
    }
    return sent == length;
}

// Takes what the server sent, waiting at most `wait` milliseconds for it:
// the device's data goes into In (XON/XOFF acted on while flow control is
// on), Telnet commands into the receiver, whose answers are sent at once.
void Pump(NetworkPort* port, uint32_t wait)
{
    if (port->Gone)
        return;  // lost: nothing more comes, and nothing waits for it
    if (port->InStart == port->InEnd)
        port->InStart = port->InEnd = 0;
    if (port->InStart > 0 && port->InEnd == sizeof port->In) {
        std::memmove(port->In, port->In + port->InStart, port->InEnd - port->InStart);
        port->InEnd -= port->InStart;
        port->InStart = 0;
    }
    std::size_t room = sizeof port->In - port->InEnd;
    if (room == 0)
        return;  // nothing read until the engine takes some: TCP holds the rest
    unsigned char raw[sizeof port->In];
    long n = NetReceive(port->Socket, raw, room, wait);
    if (n < 0) {
        ConnectionLost(port);
        return;
    }
    std::size_t count = static_cast<std::size_t>(n);
    unsigned char* data = raw;
    if (port->Telnet) {
        count = TelnetReceive(&port->Receiver, raw, count, raw);  // data never outgrows its input
        if (port->Receiver.ReplyLength > 0) {
            SendAll(port, port->Receiver.Reply, port->Receiver.ReplyLength, WriteStallMilliseconds);
            port->Receiver.ReplyLength = 0;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (port->FlowControl && data[i] == Xoff)
            port->Held = true;
        else if (port->FlowControl && data[i] == Xon)
            port->Held = false;
        else
            port->In[port->InEnd++] = data[i];
    }
}

// Pumps until `done` says so or `wait` milliseconds pass; true when done.
template <typename Done>
bool PumpUntil(NetworkPort* port, uint32_t wait, Done done)
{
    uint32_t start = PortMilliseconds();
    while (!done()) {
        if (port->Gone || PortMilliseconds() - start >= wait)
            return done();
        Pump(port, 10);
    }
    return true;
}

void SendCommand(NetworkPort* port, unsigned char command, unsigned char value)
{
    unsigned char bytes[Rfc2217CommandMaximum];
    std::size_t length = Rfc2217Command(command, &value, 1, bytes);
    SendAll(port, bytes, length, WriteStallMilliseconds);
}

void FailOpen(IspContext* ctx, int code)
{
    SerialClose(ctx);
    FailRun(code);
}

// Negotiates the COM-PORT-OPTION and sets the line. FailRun 3 when the
// server does not offer the option or sets another baud rate.
void SetUpLine(IspContext* ctx, NetworkPort* port)
{
    long rate = ctx->BaudRate ? std::atol(ctx->BaudRate) : 0;
    if (rate <= 0) {
        DiagPrintf(1, "Can't set baudrate %s ! - Error: not a baud rate", ctx->BaudRate ? ctx->BaudRate : "");
        FailOpen(ctx, 3);
    }
    TelnetReceiver& r = port->Receiver;
    unsigned char opening[32];
    SendAll(port, opening, TelnetOpening(&r, opening), WriteStallMilliseconds);
    PumpUntil(port, OpenAnswerMilliseconds, [&] { return r.ComPortAccepted || r.ComPortRefused; });
    if (!r.ComPortAccepted) {
        DiagPrintf(1, "Can't set baudrate %s ! - Error: the server at %s does not speak RFC 2217 "
                      "(COM-PORT-OPTION)%s\n",
                   ctx->BaudRate, port->Name, port->Gone ? "; it closed the connection" : "");
        DiagPrintf(1, "Serve the port as telnet(rfc2217) at the server, or name it socket://... and set "
                      "its line at the server.\n");
        FailOpen(ctx, 3);
    }
    unsigned char bytes[Rfc2217CommandMaximum];
    SendAll(port, bytes, Rfc2217Command32(ComSetBaudRate, static_cast<uint32_t>(rate), bytes),
            WriteStallMilliseconds);
    SendCommand(port, ComSetDataSize, 8);
    SendCommand(port, ComSetParity, ParityNone);
    SendCommand(port, ComSetStopSize, StopBitsOne);
    SendCommand(port, ComSetControl, ControlNoFlowControl);
    unsigned controlAnswers = r.ControlAnswers;
    PumpUntil(port, OpenAnswerMilliseconds,
              [&] { return r.BaudAnswered && r.ControlAnswers > controlAnswers; });
    if (!r.BaudAnswered) {
        DiagPrintf(1, "Warning: the server at %s did not confirm the baud rate %ld; going on.\n", port->Name,
                   rate);
    } else if (r.BaudAnswer != static_cast<uint32_t>(rate)) {
        DiagPrintf(1, "Can't set baudrate %s ! - Error: the server at %s set %lu instead", ctx->BaudRate,
                   port->Name, static_cast<unsigned long>(r.BaudAnswer));
        FailOpen(ctx, 3);
    }
    if (port->Gone)
        FailOpen(ctx, 3);
}

// ---------------------------------------------------------------------------
// The backend's operations.

void NetworkOpen(IspContext* ctx)
{
    const char* name = ctx->SerialPortName ? ctx->SerialPortName : "";
    char host[128];
    char service[8];
    if (!SplitName(name, host, sizeof host, service, sizeof service)) {
        DiagPrintf(1, "Can't open COM-Port %s ! - Error: not a network port name\n", name);
        DiagPrintf(1, "A network port is named rfc2217://HOST:PORT or socket://HOST:PORT (an IPv6 "
                      "address in brackets), PORT from 1 to 65535.\n");
        FailRun(2);
    }
    int failure = 0;
    char detail[160] = {};
    NetSocket socket = NetConnect(host, service, ConnectMilliseconds, &failure, detail, sizeof detail);
    if (socket == NoSocket) {
        DiagPrintf(1, "Can't open COM-Port %s ! - Error: %s\n", name, detail);
        if (failure == NetNotResolved)
            DiagPrintf(1, "The host name %s does not resolve: check its spelling, or give the serial "
                          "server's address.\n", host);
        else if (failure == NetRefused)
            DiagPrintf(1, "Nothing accepts connections on %s port %s: check that the serial server runs "
                          "and serves that port.\n", host, service);
        else if (failure == NetTimedOut)
            DiagPrintf(1, "No answer from %s within %u s: check the address and the network.\n", host,
                       static_cast<unsigned>(ConnectMilliseconds / 1000));
        FailRun(2);
    }
    NetworkPort* port = new NetworkPort;
    port->Context = ctx;
    port->Socket = socket;
    port->Telnet = IsTelnetPortName(name);
    std::snprintf(port->Name, sizeof port->Name, "%s", name);
    ctx->NetworkHandle = port;
    OpenSocket.store(socket);
    DiagPrintf(3, "COM-Port %s opened...\n", name);
    if (port->Telnet)
        SetUpLine(ctx, port);
}

void NetworkClose(IspContext* ctx)
{
    NetworkPort* port = ctx->NetworkHandle;
    if (!port)
        return;
    ctx->NetworkHandle = nullptr;
    NetSocket expected = port->Socket;
    if (OpenSocket.compare_exchange_strong(expected, NoSocket))
        NetClose(port->Socket);
    delete port;
}

void NetworkCloseFromSignal()
{
    NetSocket socket = OpenSocket.exchange(NoSocket);
    if (socket != NoSocket)
        NetCloseFromSignal(socket);
}

void NetworkSetXonXoff(IspContext* ctx, int on)
{
    NetworkPort* port = ctx->NetworkHandle;
    if (!port)
        return;
    port->FlowControl = on != 0;
    if (!on)
        port->Held = false;
}

void NetworkPurge(IspContext* ctx)
{
    NetworkPort* port = ctx->NetworkHandle;
    if (!port)
        return;
    if (port->Telnet)
        SendCommand(port, ComPurgeData, PurgeBoth);
    // What has arrived so far goes, as a local port's receive queue would.
    for (int i = 0; i < 64 && !port->Gone; ++i) {
        port->InStart = port->InEnd = 0;
        Pump(port, 0);
        if (port->InEnd == 0)
            break;
    }
    port->InStart = port->InEnd = 0;
}

void NetworkSetLines(IspContext* ctx, int dtr, int rts)
{
    NetworkPort* port = ctx->NetworkHandle;
    if (!port)
        return;
    if (!port->Telnet) {
        if (!port->LinesWarned)
            DiagPrintf(1, "Warning: %s carries no DTR/RTS; the target control lines are not driven.\n",
                       port->Name);
        port->LinesWarned = true;
        return;
    }
    TelnetReceiver& r = port->Receiver;
    unsigned answers = r.ControlAnswers;
    SendCommand(port, ComSetControl, dtr ? ControlDtrOn : ControlDtrOff);
    SendCommand(port, ComSetControl, rts ? ControlRtsOn : ControlRtsOff);
    if (port->LinesWarned)
        return;
    if (!PumpUntil(port, LinesAnswerMilliseconds, [&] { return r.ControlAnswers >= answers + 2; })) {
        DiagPrintf(1, "Warning: the server at %s does not confirm DTR/RTS changes; going on without "
                      "waiting for it.\n", port->Name);
        port->LinesWarned = true;
    }
}

std::size_t NetworkWrite(IspContext* ctx, const void* data, std::size_t length)
{
    NetworkPort* port = ctx->NetworkHandle;
    if (!port)
        return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::size_t written = 0;
    uint32_t lastProgress = PortMilliseconds();
    while (written < length && !port->Gone) {
        Pump(port, 0);  // an XOFF that has come holds the next piece
        if (port->Held) {
            if (AbortPending.load() || PortMilliseconds() - lastProgress >= WriteStallMilliseconds)
                return PortWriteStalled;
            Pump(port, 10);
            continue;
        }
        std::size_t piece = length - written < WritePiece ? length - written : WritePiece;
        unsigned char escaped[2 * WritePiece];
        const unsigned char* out = bytes + written;
        std::size_t outLength = piece;
        if (port->Telnet) {
            outLength = TelnetEscape(bytes + written, piece, escaped, port->Receiver.SendTextOnly);
            out = escaped;
        }
        uint32_t stall = WriteStallMilliseconds - (PortMilliseconds() - lastProgress);
        if (!SendAll(port, out, outLength, stall > WriteStallMilliseconds ? 0 : stall))
            return port->Gone ? written : PortWriteStalled;
        written += piece;
        lastProgress = PortMilliseconds();
    }
    return written;
}

bool NetworkOutputHeld(IspContext* ctx)
{
    NetworkPort* port = ctx->NetworkHandle;
    if (!port)
        return false;
    Pump(port, 0);
    return port->Held;
}

void NetworkRestartOutput(IspContext* ctx)
{
    if (ctx->NetworkHandle)
        ctx->NetworkHandle->Held = false;
}

bool NetworkLost(IspContext* ctx) { return ctx->NetworkHandle && ctx->NetworkHandle->Gone; }

// Waits in the system for the server's bytes; what is only Telnet (an
// option negotiated in the middle of the data) or flow control does not end
// the wait, which goes on for the rest of its time.
std::size_t NetworkRead(IspContext* ctx, void* destination, std::size_t maximum, uint32_t wait)
{
    NetworkPort* port = ctx->NetworkHandle;
    if (!port) {
        PortSleep(wait);
        return 0;
    }
    if (maximum == 0)
        return 0;
    uint32_t start = PortMilliseconds();
    for (;;) {
        uint32_t spent = PortMilliseconds() - start;
        if (port->InStart != port->InEnd || port->Gone)
            break;
        Pump(port, spent < wait ? wait - spent : 0);
        if (spent >= wait)
            break;
    }
    std::size_t available = port->InEnd - port->InStart;
    std::size_t count = available < maximum ? available : maximum;
    std::memcpy(destination, port->In + port->InStart, count);
    port->InStart += count;
    return count;
}

}  // namespace

bool NetworkPortNameWellFormed(const char* name)
{
    char host[128];
    char service[8];
    return IsNetworkPortName(name) && SplitName(name, host, sizeof host, service, sizeof service);
}

const PortBackend NetworkPortBackend = {
    NetworkOpen,     NetworkClose, NetworkCloseFromSignal, NetworkSetXonXoff,    NetworkPurge,
    NetworkSetLines, NetworkWrite, NetworkOutputHeld,      NetworkRestartOutput, NetworkRead,
    NetworkLost,     nullptr,      nullptr,
};
