// Cleaning provider answers for the phone: a typical answer, and the largest answer the client
// reads (4 MiB) made only of characters that plain() rewrites, to show the cost stays linear.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ai/assistant.h"
#include "core/json.h"

namespace {

std::string recordedAnswer() {
  std::ifstream f(std::string(TL_FIXTURES) +
                  "/ai/anthropic__test_anthropic_model_thinking_part.response.json");
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = tl::parseJSON(ss.str());
  if (!j) return "";
  return tl::jstrOr((*j)["content"][1], "text");
}

void BM_PlainRecordedAnswer(benchmark::State& st) {
  std::string text = recordedAnswer();
  for (auto _ : st) benchmark::DoNotOptimize(tl::plain(text));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PlainRecordedAnswer);

void BM_PlainWorstCase4MiB(benchmark::State& st) {
  std::string text;
  while (text.size() < size_t(tl::kAIMaxAnswer)) text += "\u201C**x**\u201D \u2026\n";
  for (auto _ : st) benchmark::DoNotOptimize(tl::plain(text));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PlainWorstCase4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
