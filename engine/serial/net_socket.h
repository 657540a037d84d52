// TCP connections for the network port backend (port_network.cpp), one thin
// layer per platform: net_socket_posix.cpp (BSD sockets) and
// net_socket_win32.cpp (Winsock). Every call waits at most the time it is
// given; none blocks for ever.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::intptr_t NetSocket;
const NetSocket NoSocket = -1;

enum NetConnectFailure {
    NetNotResolved = 1,  // the host name does not resolve
    NetRefused = 2,      // nothing listens there, or the host refused
    NetTimedOut = 3,     // no answer within the time given
    NetOtherFailure = 4,
};

// Resolves `host` and connects to `port` (decimal text) within `timeout`
// milliseconds. On failure returns NoSocket, sets *failure and writes the
// system's own words into `detail`.
NetSocket NetConnect(const char* host, const char* port, uint32_t timeout, int* failure, char* detail,
                     std::size_t detailSize);

// Sends what the connection takes within `wait` milliseconds: the count
// sent (0 when it took nothing), or -1 when the connection is gone.
long NetSend(NetSocket socket, const void* data, std::size_t length, uint32_t wait);

// Receives what has arrived, waiting at most `wait` milliseconds for the
// first byte: the count received (0 when nothing came), or -1 when the far
// side closed the connection or it broke.
long NetReceive(NetSocket socket, void* buffer, std::size_t maximum, uint32_t wait);

void NetClose(NetSocket socket);
// Async-signal-safe close, for a console's second Ctrl-C.
void NetCloseFromSignal(NetSocket socket);
