// The request dispatcher: routes one phone request by its kind, collects the answer and writes
// `inbox/<id>.xml`.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "ai/family.h"
#include "core/error.h"
#include "hub/extras.h"
#include "request/documents.h"

namespace tl {

inline constexpr const char* kErrNoHub = "not connected to a Tillvale Hub server";
inline constexpr const char* kErrNoServerAI = "the server has no AI switched on";
// Longest error text of an answer, in code points.
inline constexpr size_t kMaxAnswerError = 300;

// Everything the dispatcher hands requests to. An empty function is a handler not built yet: its
// kinds are answered as kinds nobody serves.
struct Handlers {
  std::function<Result<std::string>(const Config&, const Request&)> askAI;
  std::function<Result<FamilyAnswer>(const Config&, const Request&)> askFamilyAI;
  std::function<Result<HubAIAnswer>(const Config&, const Request&)> askHubAILeft;
  std::function<bool(std::string_view)> hubFeature;
  std::function<Error(Response&, const Config&, const Request&)> handleBooks;
  std::function<Error(const std::filesystem::path& game, Response&, const Config&, const Request&)> handleStore;
  std::function<Error(const std::filesystem::path& game, const std::filesystem::path& dir, Response&, const Config&,
                      const Request&)>
      handleUpdater;
  std::function<Result<std::vector<Item>>(const std::filesystem::path& dir, const std::string& query, const Config&)>
      videoSearch;
  // The file name, and the error; the name is reported even when the call failed.
  std::function<std::pair<std::string, Error>(const std::filesystem::path& game, const std::string& id,
                                              const std::string& title, const Config&)>
      videoGet;
  std::function<Error(const Request&)> pcMediaCommand;
  std::function<Error(const Config&, const std::filesystem::path& game, const Request&, Response&)> handleHub;
  std::function<void(const std::string& key)> pokeRun;
  std::function<void(const std::string& key)> pokeOtherRuns;
};

// The program's handlers (every one that is built).
const Handlers& defaultHandlers();

// Routes the request and returns the finished answer (ok, error cut to 300 code points); logs
// a failure. Writes nothing.
Response dispatch(const std::filesystem::path& dir, const std::filesystem::path& game, const Config& cfg,
                  const Request& req, const Handlers& h = defaultHandlers());
// dispatch, then writes the answer to dir/inbox/<id>.xml (a write failure is ignored).
void handle(const std::filesystem::path& dir, const std::filesystem::path& game, const Config& cfg,
            const Request& req, const Handlers& h = defaultHandlers());

}  // namespace tl
