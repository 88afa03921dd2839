// The process-wide bus record (placeholder until the file bus lands: only what the assistant
// needs, the question counter under the bus lock).
#pragma once
#include <cstdint>
#include <mutex>

namespace tl {

struct Bus {
  std::mutex mu;
  int64_t aiCount = 0;  // questions sent to the user's own AI service in this run
};

inline Bus bus;

}  // namespace tl
