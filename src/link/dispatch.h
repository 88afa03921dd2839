// The request dispatcher: routes one phone request through the request table, collects the
// answer and writes `inbox/<id>.xml`.
#pragma once
#include <filesystem>
#include <string>

#include "core/config.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/state.h"
#include "request/documents.h"
#include "request/table.h"

namespace tl {

inline constexpr const char* kErrNoHub = "not connected to a Tillvale Hub server";
inline constexpr const char* kErrNoServerAI = "the server has no AI switched on";
// The answer to a request the program has no room to take on now (kind Busy).
inline constexpr const char* kErrBusy = "Tillvale Link is busy - try again in a moment";
// Longest error text of an answer, in code points.
inline constexpr size_t kMaxAnswerError = 300;
// Most AI questions in flight at once; further ones wait for a slot (the program runs the AI lane
// on this many workers, so none of them ever waits here).
inline constexpr int kMaxAICalls = 2;

using AIGate = Semaphore;

// What the dispatcher works with: the table it routes through, the State whose log it writes,
// and the gate that keeps AI questions to two at a time.
struct DispatchDeps {
  const RequestTable& table;
  State& state;
  AIGate& aiGate;
};

// The lane a request runs in, routed as dispatch routes it: "ai" waits on an AI service; a kind
// refused at once for want of a hub address is Local; any other kind, its table lane.
Lane laneFor(const RequestTable& table, const RequestContext& ctx, const Request& req);
// Routes the request and returns the finished answer (ok, error cut to 300 code points); logs
// a failure. Writes nothing.
Response dispatch(const DispatchDeps& d, const RequestContext& ctx, const Request& req);
// dispatch, then writes the answer to ctx.dir/inbox/<id>.xml (a write failure is ignored).
void handle(const DispatchDeps& d, const RequestContext& ctx, const Request& req);
// Answers at once with err, without routing (the request could not be taken on).
void answerWith(const RequestContext& ctx, const Request& req, const Error& err);

}  // namespace tl
