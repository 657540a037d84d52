// TCP on 127.0.0.1 for tests and benchmarks that start a server of their own
// (ser2net): a port to give it, and whether it accepts yet. POSIX sockets
// only, so the Wine test driver and the benchmarks use it as well.
#pragma once

// A TCP port on 127.0.0.1 that nothing listens on right now; 0 when the
// system gives none.
int FreeTcpPort();

// True when a connection to 127.0.0.1:port is accepted now.
bool AcceptsOnLoopback(int port);
