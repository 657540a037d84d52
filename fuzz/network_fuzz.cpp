// Fuzz target: a whole engine run (RunEngine: port open, dialogue from
// synchronisation to the go command, port close) on a network port whose
// serial server sends the fuzz input. The engine's own network backend
// (port_network.cpp, rfc2217.cpp, the POSIX sockets) talks to a server on
// 127.0.0.1 that a thread of this program plays: whatever the server sends,
// Telnet and RFC 2217 bytes included, comes from the input.
//
// Input layout:
//   byte 0  options: 01 socket:// (raw TCP) in place of rfc2217://,
//           02 -wipe, 04 -Verify, 08 -detectonly, 10 half-duplex,
//           20 -verifyonly (the flash read and compared with the image),
//           40 -readflash into a file in the temporary folder,
//           80 -donotstart
//   byte 1  image: bits 0-1 length (64, 1000, 4200, 9000 bytes),
//           04 every read dumped (level 5)
//   rest    what the server sends, in pieces separated by "~~~". The
//           server sends the next piece as soon as the engine has sent
//           something since the last one, or after 25 ms without; after the
//           last piece it ends its side of the connection, so a run ends
//           soon after the input does (target control lines and the write
//           delay, which only sleep, are left out for the same reason).
//
// Replaying one input with its log on standard output:
//   NETWORK_FUZZ_LOG=1 build-fuzz/network_fuzz INPUT
// Seeds (fuzz/corpus/network_fuzz/) are what a real ser2net in front of the
// simulated boot loader sent: fuzz/capture_ser2net.sh records them.
//
// Every run must end with 0 or a failure code (1 to 3, or 0x1001 and
// above), with the port closed and the connection ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_main.h"
#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial_platform.h"
#include "fuzz/fuzz_support.h"

namespace {

const uint32_t ImageLengths[4] = {64, 1000, 4200, 9000};
const char PieceMark[] = "~~~";
const int IdleMilliseconds = 25;

// The listening socket on 127.0.0.1, made once; its port number.
int Listener = -1;
int ListenerPort = 0;

bool StartListener()
{
    Listener = socket(AF_INET, SOCK_STREAM, 0);
    if (Listener < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(Listener, 4) != 0 ||
        getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    ListenerPort = ntohs(address.sin_port);
    return true;
}

std::vector<std::string> SplitPieces(const uint8_t* data, size_t size)
{
    std::string all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (;;) {
        std::size_t mark = all.find(PieceMark, at);
        pieces.push_back(all.substr(at, mark == std::string::npos ? std::string::npos : mark - at));
        if (mark == std::string::npos)
            break;
        at = mark + sizeof PieceMark - 1;
    }
    return pieces;
}

// Reads what the client sent, waiting at most `wait` ms: the byte count,
// 0 for nothing yet, -1 when the client has closed.
long TakeFromClient(int client, int wait)
{
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0)
        return 0;
    char buffer[4096];
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    return n > 0 ? n : -1;
}

// The server's side of one run: one connection, the pieces, then the end.
void Serve(const std::vector<std::string>& pieces, bool* accepted, const std::atomic<bool>* runEnded)
{
    pollfd p{Listener, POLLIN, 0};
    for (;;) {
        bool ended = runEnded->load();  // read first: a connection made before the end is seen below
        if (poll(&p, 1, ended ? 0 : 5) > 0)
            break;
        if (ended)
            return;  // the run ended before it opened its port
    }
    int client = accept(Listener, nullptr, nullptr);
    if (client < 0)
        return;
    *accepted = true;
    int on = 1;  // each piece goes at once, as a serial server sends what it has
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    bool clientGone = false;
    for (const std::string& piece : pieces) {
        if (TakeFromClient(client, IdleMilliseconds) < 0) {
            clientGone = true;
            break;
        }
        std::size_t sent = 0;
        while (sent < piece.size()) {
            ssize_t n = send(client, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (TakeFromClient(client, 1) < 0) {  // the engine reads nothing while it writes
                clientGone = true;
                break;
            }
        }
        if (clientGone)
            break;
    }
    // The server's end: what the engine still sends is read (so the close
    // does not reset the connection before the engine has read it all)
    // until the engine closes its port; an engine that never does is a
    // hang, which libFuzzer's time-out reports.
    shutdown(client, SHUT_WR);
    while (!clientGone)
        clientGone = TakeFromClient(client, 10) < 0;
    close(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    static bool showLog = false;
    if (!ready) {
        showLog = std::getenv("NETWORK_FUZZ_LOG") != nullptr;
        if (!showLog)
            SetDiagSink(DiscardLog);
        if (!StartListener()) {
            std::perror("network_fuzz: no listening socket on 127.0.0.1");
            std::abort();
        }
        ready = true;
    }
    if (size < 2)
        return 0;
    uint8_t options = data[0];
    uint8_t imageChoice = data[1];

    DropLinkStores();  // nothing carried over from the last input's run
    Verbosity = imageChoice & 0x04 ? 5 : 3;
    SyncAttemptLimit = 0;
    AbortPending = false;

    static char portName[64];
    std::snprintf(portName, sizeof portName, "%s://127.0.0.1:%d", options & 0x01 ? "socket" : "rfc2217",
                  ListenerPort);
    IspContext ctx;
    ctx.FileFormat = 1;
    ctx.ProgramChip = false;  // the image is set up here, not loaded
    ctx.RetryCount = 3;
    ctx.SerialPortName = portName;
    ctx.BaudRate = "115200";
    std::memcpy(ctx.Oscillator, "12000", 6);
    ctx.WipeDevice = options & 0x02;
    ctx.Verify = options & 0x04;
    ctx.DetectOnly = options & 0x08;
    ctx.HalfDuplex = options & 0x10;
    ctx.VerifyOnly = options & 0x20;
    ctx.DoNotStart = options & 0x80 ? 1 : 0;
    static const std::string readFile =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/network_fuzz_read.hex";
    if (options & 0x40)
        ctx.ReadFlashFile = readFile.c_str();

    uint32_t length = ImageLengths[imageChoice & 3];
    if (!MakeFuzzImage(&ctx, length))
        return 0;
    ctx.StartAddress = 0x101;

    bool accepted = false;
    std::atomic<bool> runEnded{false};
    std::thread server(Serve, SplitPieces(data + 2, size - 2), &accepted, &runEnded);
    int code = 0;
    try {
        code = RunEngine(&ctx);
    } catch (const IspFailure& failure) {
        code = failure.Code;
    }
    bool open = ctx.NetworkHandle != nullptr || ctx.SerialHandle;
    runEnded = true;
    server.join();

    if (ctx.ReadFlashFile)
        std::remove(ctx.ReadFlashFile);  // a completed read leaves its file
    if (showLog)
        std::printf("\n[run ended with code %d (0x%X)%s]\n", code, static_cast<unsigned>(code),
                    accepted ? "" : ", never connected");
    if (code != 0 && !(code >= 1 && code <= 3) && code < 0x1001)
        std::abort();  // no other code can come out of a run
    if (open)
        std::abort();  // the port was left open
    return 0;
}
