#include "platform/net.h"

#include <sys/socket.h>

#include <cerrno>

namespace tl::platform {

bool isConnectionRefused(long osErrno) { return osErrno == ECONNREFUSED; }

bool useSystemCertificateStore() { return false; }

void setListenerExclusive(std::intptr_t sock) {
  // SO_REUSEADDR only (a restart binds at once); SO_REUSEPORT would let a second instance bind
  // the same port.
  int yes = 1;
  ::setsockopt(int(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace tl::platform
