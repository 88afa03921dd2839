// The wall clock's type and its moments, shared by every layer (the platform's clocks and file
// times, the documents' times).
#pragma once
#include <chrono>

namespace tl {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

}  // namespace tl
