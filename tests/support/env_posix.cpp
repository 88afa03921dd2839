/*
 * Changes the calling process's environment through the POSIX calls, replacing any value already
 * set.
 */
#include <cstdlib>

#include "support/env.h"

namespace tl::test {

void putEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace tl::test
