// Sets and removes the test process's environment variables (each system has its own call).
#pragma once
#include <optional>
#include <string>

namespace tl::test {

// Sets name to value, or removes it when value is nullopt.
void putEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace tl::test
