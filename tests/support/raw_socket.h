// Plain TCP connections for tests that speak to a server byte by byte (slow senders, cut-off
// requests, peers on other addresses), where an HTTP client would tidy the request up.
#pragma once
#include <netinet/in.h>

#include <string>
#include <string_view>

namespace tl::test {

// A connected socket to addr:port, or -1.
int connectTo(int port, in_addr_t addr = htonl(INADDR_LOOPBACK));
// Sends all of data; false when the peer stopped taking it.
bool sendAll(int fd, std::string_view data);
// Everything the peer sends until it closes (or `seconds` pass without a byte).
std::string readAll(int fd, int seconds = 20);

}  // namespace tl::test
