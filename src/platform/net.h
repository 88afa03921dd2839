// The few network details that differ between systems.
#pragma once
#include <cstdint>

namespace tl::platform {

// Whether an operating-system error number from a failed connect means "connection refused".
bool isConnectionRefused(long osErrno);
// Whether TLS should trust the system's certificate store in addition to the bundled roots.
bool useSystemCertificateStore();
// Sets a listening socket so that no other program can bind the same address beside it, while
// a restart can bind again at once.
void setListenerExclusive(std::intptr_t sock);

}  // namespace tl::platform
