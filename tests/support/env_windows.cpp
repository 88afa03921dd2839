// The wide call updates both of the C runtime's copies of the environment (the program reads the
// wide one, in UTF-16); an empty value removes the variable.
#include <cstdlib>

#include "platform/win32.h"
#include "support/env.h"

namespace tl::test {

void putEnv(const std::string& name, const std::optional<std::string>& value) {
  ::_wputenv_s(platform::widen(name).c_str(), value ? platform::widen(*value).c_str() : L"");
}

}  // namespace tl::test
