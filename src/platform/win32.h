// The Win32 headers as the Windows files of the platform layer include them, and the text of the
// thread's last error (not part of the layer's interface).
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <system_error>

namespace tl::platform {

// The system's text for GetLastError().
inline std::string lastErrorText() { return std::system_category().message(static_cast<int>(::GetLastError())); }

}  // namespace tl::platform
