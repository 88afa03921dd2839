#include "platform/net.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <cerrno>

namespace tl::platform {

bool isConnectionRefused(long osErrno) { return osErrno == WSAECONNREFUSED || osErrno == ECONNREFUSED; }

bool useSystemCertificateStore() { return true; }

void setListenerExclusive(std::intptr_t sock) {
  // SO_REUSEADDR would let another program bind the same port over ours here; exclusive use is
  // what keeps a second instance (or anything else) out.
  int yes = 1;
  ::setsockopt(SOCKET(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
}

}  // namespace tl::platform
