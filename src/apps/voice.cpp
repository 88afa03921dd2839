#include "apps/voice.h"

#include <optional>

#include "core/text.h"
#include "hub/client.h"

namespace tl {

namespace {

VoiceAnswer jsonAnswer(int status, const json& j) { return {status, dumpJSON(j), false}; }

VoiceAnswer hubFailure(const Error& e) { return jsonAnswer(502, json{{"error", e.message()}}); }

// A signal as the page sends it: a JSON object whose members are all texts.
std::optional<json> readSignal(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  for (const auto& [k, v] : j->items())
    if (!v.is_string()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

void setCallPage(const VoiceDeps& d, std::function<void()> open) {
  Lock l(d.voice.mu);
  d.voice.openPage = std::move(open);
}

void voiceUpdate(const VoiceDeps& d, const std::vector<xCall>& calls) {
  // The last active call of the list is the current one; looking for it first keeps `since` of a
  // call that stays current while another active call precedes it in the list.
  const xCall* current = nullptr;
  for (const auto& c : calls)
    if (c.state == "active") current = &c;
  std::function<void()> open;
  std::string name;
  {
    VoiceRecord& v = d.voice;
    Lock l(v.mu);
    if (!current) {
      v.id.clear();
      return;
    }
    if (current->id != v.id) {
      v.id = current->id;
      v.name = current->name;
      v.caller = !current->incoming;
      v.since = d.clock.wallNow();
    }
    if (v.id == v.opened || !v.openPage) return;
    const SteadyTime now = d.clock.steadyNow();
    if (now - v.uiSeen < kPanelSeenWindow) return;
    // A hub that reports a new call on every poll opens no more than one page a minute.
    if (v.openedAt && now - *v.openedAt < kCallPageEvery) return;
    if (!d.state.config().voiceCalls) return;
    v.opened = v.id;
    v.openedAt = now;
    open = v.openPage;
    name = v.name;
  }
  // Opening starts the browser without waiting for it.
  open();
  d.state.logf("voice call with {}: opening the call page", name);
}

json voiceState(const VoiceDeps& d) {
  VoiceRecord& v = d.voice;
  Lock l(v.mu);
  v.uiSeen = d.clock.steadyNow();
  if (v.id.empty()) return nullptr;
  return {{"id", v.id}, {"name", v.name}, {"caller", v.caller}, {"since", unixMillis(v.since)}};
}

VoiceAnswer voiceSignal(const VoiceDeps& d, std::string_view method, const std::string& id, const std::string& after,
                        std::string_view body) {
  Config c = d.state.config();
  if (method == "POST") {
    auto sig = readSignal(body);
    if (!sig) return {400, "bad request", true};
    if (auto err = hubDo(d.services.hubCAFile, c, "POST", "/api/calls/signal", HubBody::fromJSON(std::move(*sig))))
      return hubFailure(err);
    return jsonAnswer(200, json::object());
  }
  json out;
  std::string path = "/api/calls/signal?id=" + queryEscape(id) + "&after=" + queryEscape(after);
  if (auto err = hubDo(d.services.hubCAFile, c, "GET", path, HubBody::none(), &out)) return hubFailure(err);
  return jsonAnswer(200, out);
}

void voiceHangup(const VoiceDeps& d) {
  Config c = d.state.config();
  std::string id;
  {
    Lock l(d.voice.mu);
    id = d.voice.id;
  }
  if (!id.empty()) ignore(hubDo(d.services.hubCAFile, c, "POST", "/api/calls/end", HubBody::fromJSON({{"id", id}})));
  // The call list changes at once, so the snapshot stops naming the call before the page would
  // start it again.
  d.runs.poke("host");
}

}  // namespace tl
