// The few socket calls the scripted raw peer needs, one file per system
// (chosen in CMakeLists.txt). (Test code only.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace kryvane::testsupport::rawsocket {

using Sock = intptr_t;
inline constexpr Sock invalid = -1;

// A listening socket on 127.0.0.1 with an ephemeral port; invalid on failure.
Sock listenLoopback(int& port);
// Waits up to `ms` for the socket to be readable (or writable); true when it is.
bool waitReadable(Sock s, int ms);
bool waitWritable(Sock s, int ms);
// The next connection, or invalid. It never blocks a call: a peer that
// stops reading must not hold a writer that the server wants to stop
// (Wine does not wake a blocked send when the socket is shut down).
Sock accept(Sock listener);
// Returned by receive and send when the call would have had to wait.
inline constexpr long wouldBlock = -2;
// Bytes received (0: closed, wouldBlock, -1: failed); bytes sent, never
// raising SIGPIPE.
long receive(Sock s, char* buf, size_t n);
long send(Sock s, const char* data, size_t n);
void shutdownBoth(Sock s);
void close(Sock s);

}  // namespace kryvane::testsupport::rawsocket
