// TCP connections on Windows (Winsock 2): getaddrinfo, a non-blocking
// connect that waits in select, non-blocking sends and receives that wait
// in select. Winsock is started on the first connect and stays up.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstdio>
#include <cstring>

#include "engine/serial/net_socket.h"
#include "engine/serial/serial_platform.h"

static SOCKET Sock(NetSocket socket) { return static_cast<SOCKET>(socket); }

static bool StartWinsock()
{
    static bool started = false;
    if (started)
        return true;
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    return started;
}

// Waits until the socket can be written (or read) within `wait`
// milliseconds; a failed connect shows in the exception set.
static bool WaitFor(SOCKET s, bool write, uint32_t wait)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval limit;
    limit.tv_sec = static_cast<long>(wait / 1000);
    limit.tv_usec = static_cast<long>(wait % 1000) * 1000;
    int count = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &limit);
    return count > 0;
}

static void SystemWords(int error, char* detail, std::size_t detailSize)
{
    // The system's words in the wide form, passed on as UTF-8 (the ANSI form
    // would give the legacy code page's bytes).
    wchar_t wide[256] = {};
    char text[768] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, wide, 256, nullptr) == 0 ||
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr) == 0)
        std::snprintf(text, sizeof text, "error %d", error);
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.'))
        text[--length] = 0;
    std::snprintf(detail, detailSize, "%s", text);
}

static SOCKET ConnectOne(const addrinfo* address, uint32_t wait, int* error)
{
    SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            *error = code;
            closesocket(s);
            return INVALID_SOCKET;
        }
        if (!WaitFor(s, true, wait)) {
            int result = 0;
            int size = sizeof result;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size);
            *error = result ? result : WSAETIMEDOUT;
            closesocket(s);
            return INVALID_SOCKET;
        }
        int result = 0;
        int size = sizeof result;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) != 0 || result != 0) {
            *error = result ? result : WSAGetLastError();
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Acknowledge every segment at once: a server that sends small pieces
    // with Nagle's algorithm on waits for each acknowledgement, and a
    // delayed one costs up to 200 ms per answer. Ignored where unsupported.
    DWORD frequency = 1;
    DWORD returned = 0;
    WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned, nullptr, nullptr);
    return s;
}

NetSocket NetConnect(const char* host, const char* port, uint32_t timeout, int* failure, char* detail,
                     std::size_t detailSize)
{
    if (!StartWinsock()) {
        *failure = NetOtherFailure;
        std::snprintf(detail, detailSize, "Winsock did not start");
        return NoSocket;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int status = getaddrinfo(host, port, &hints, &list);  // no AI_ADDRCONFIG: [::1] is meant as written
    if (status != 0) {
        *failure = status == WSAHOST_NOT_FOUND || status == WSANO_DATA || status == WSATRY_AGAIN
                       ? NetNotResolved
                       : NetOtherFailure;
        SystemWords(status, detail, detailSize);
        return NoSocket;
    }
    // One bound for all the name's addresses together, not one each.
    ULONGLONG deadline = GetTickCount64() + timeout;
    int error = WSAETIMEDOUT;
    SOCKET s = INVALID_SOCKET;
    for (addrinfo* address = list; address && s == INVALID_SOCKET; address = address->ai_next) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            error = WSAETIMEDOUT;
            break;
        }
        s = ConnectOne(address, static_cast<uint32_t>(deadline - now), &error);
    }
    freeaddrinfo(list);
    if (s != INVALID_SOCKET)
        return static_cast<NetSocket>(s);
    *failure = error == WSAECONNREFUSED ? NetRefused : error == WSAETIMEDOUT ? NetTimedOut : NetOtherFailure;
    SystemWords(error, detail, detailSize);
    return NoSocket;
}

long NetSend(NetSocket socket, const void* data, std::size_t length, uint32_t wait)
{
    SOCKET s = Sock(socket);
    int chunk = static_cast<int>(length > 0x40000000u ? 0x40000000u : length);
    for (;;) {
        int n = send(s, static_cast<const char*>(data), chunk, 0);
        if (n >= 0)
            return n;
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return -1;
        if (wait == 0 || !WaitFor(s, true, wait))
            return 0;
        wait = 0;
    }
}

long NetReceive(NetSocket socket, void* buffer, std::size_t maximum, uint32_t wait)
{
    SOCKET s = Sock(socket);
    int chunk = static_cast<int>(maximum > 0x40000000u ? 0x40000000u : maximum);
    for (;;) {
        int n = recv(s, static_cast<char*>(buffer), chunk, 0);
        if (n > 0)
            return n;
        if (n == 0)
            return -1;
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return -1;
        if (wait == 0 || !WaitFor(s, false, wait))
            return 0;
        wait = 0;
    }
}

void NetClose(NetSocket socket) { closesocket(Sock(socket)); }

void NetCloseFromSignal(NetSocket socket) { closesocket(Sock(socket)); }
