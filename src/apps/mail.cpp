/*
 * Carries the four mail kinds between flat request fields and the hub's JSON. registerMailRequests
 * puts one link in the hub chain; handleMail picks the function for the kind, which makes one hub
 * call and, except for mailAct, checks that the answer is an object and flattens it into response
 * fields. The values of a record are escaped first and the separators put between them afterwards,
 * so a separator inside a value cannot split it. No state is kept between requests.
 */
#include "apps/mail.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "social/social.h"

namespace tl {

namespace {

// A kind needs both an entry here and a branch in handleMail: without the entry the link does not
// claim it, without the branch it ends as errUnknown.
constexpr std::array<std::string_view, 4> kMailKinds = {"mailSend", "mailSync", "mailLookup", "mailAct"};

// With escape set, the parts are escaped and sep is not: {"a|b", "c"} joined by "|" gives
// "a%7Cb|c". No parts give an empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view sep, bool escape) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += escape ? mailEsc(parts[i]) : parts[i];
  }
  return out;
}

Error mailSend(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  json body = {{"to", req.get("to")},
               {"subject", req.get("subject")},
               {"body", req.get("body")},
               {"kind", req.get("kind")},
               {"replyTo", req.get("replyTo")}};
  if (req.get("kind") == "job")
    body["job"] = {{"title", req.get("jobTitle")},
                   {"field", req.get("jobField")},
                   {"pay", req.get("jobPay")},
                   {"deadline", req.get("jobDeadline")}};
  json raw;
  if (auto err = deps.call(ctx.cfg, "POST", "/api/mail/send", HubBody::fromJSON(std::move(body)), &raw)) return err;
  auto ans = objectAnswer(std::move(raw));
  if (!ans) return ans.error();
  res.add("id", jstrOr(*ans, "id"));
  res.add("from", jstrOr(*ans, "from"));
  res.add("sent", joined(jstrings(*ans, "sent"), ",", false));
  res.add("failed", joined(jstrings(*ans, "failed"), ",", false));
  return {};
}

Error mailSync(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  json raw;
  if (auto err = deps.call(ctx.cfg, "GET", "/api/mail?since=" + queryEscape(req.get("since")), {}, &raw)) return err;
  auto ans = objectAnswer(std::move(raw));
  if (!ans) return ans.error();
  std::vector<std::string> records;
  if (const json* mails = jfind(*ans, "Mails"); mails && mails->is_array())
    for (const json& m : *mails)
      if (m.is_object()) records.push_back(mailRecord(m));
  res.add("address", jstrOr(*ans, "address"));
  res.add("name", jstrOr(*ans, "name"));
  res.add("rev", std::to_string(jintOr(*ans, "rev")));
  res.add("more", mailBool(jboolOr(*ans, "more")));
  // The records were escaped value by value in mailRecord; escaping them again here would turn
  // their "|" into "%7C" and each "%" into "%25".
  res.add("data", joined(records, "^", false));
  res.add("gone", joined(jstrings(*ans, "Gone"), ",", true));
  return {};
}

Error mailLookup(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  json raw;
  if (auto err = deps.call(ctx.cfg, "GET", "/api/mail/lookup?q=" + queryEscape(req.get("q")), {}, &raw)) return err;
  auto ans = objectAnswer(std::move(raw));
  if (!ans) return ans.error();
  std::vector<std::string> records;
  if (const json* list = jfind(*ans, "Addresses"); list && list->is_array())
    for (const json& a : *list)
      if (a.is_object())
        records.push_back(joined({jstrOr(a, "Address"), jstrOr(a, "Name"), jstrOr(a, "Farm")}, "|", true));
  res.add("data", joined(records, "^", false));
  return {};
}

Error mailAct(const HubDeps& deps, const RequestContext& ctx, const Request& req) {
  // Blank entries are dropped, so "a, ,b" sends ["a","b"]; with no ids left an empty array still
  // goes to the hub.
  json ids = json::array();
  for (const std::string& id : splitText(req.get("ids"), ','))
    if (std::string t = trimSpace(id); !t.empty()) ids.push_back(std::move(t));
  json body = {{"ids", std::move(ids)}, {"action", req.get("action")}};
  return deps.call(ctx.cfg, "POST", "/api/mail/act", HubBody::fromJSON(std::move(body)));
}

}  // namespace

std::string mailEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Bytes of UTF-8 text from 0x80 up are negative where char is signed; as unsigned values they
    // pass the c >= 32 test below instead of being dropped.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r' || c == '%' || c == '^' || c == '|')
      out += fmt::format("%{:02X}", c);
    else if (c >= 32)
      out += ch;
  }
  return out;
}

// The values carry no names, so their order is the format. A mail without a job object keeps its
// last four places, read from the empty noJob, so the count stays 17.
std::string mailRecord(const json& m) {
  const json* job = jfind(m, "Job");
  const json noJob = json::object();
  const json& j = job && job->is_object() ? *job : noJob;
  // The To addresses become one value joined by commas, which mailEsc leaves alone, so the list
  // can still be split after the record is.
  const std::vector<std::string> values = {
      jstrOr(m, "ID"),
      jstrOr(m, "Box"),
      jstrOr(m, "FromAddr"),
      jstrOr(m, "FromName"),
      joined(jstrings(m, "To"), ",", false),
      jstrOr(m, "Subject"),
      jstrOr(m, "Body"),
      localDateMinutes(fromUnixMillis(jintOr(m, "Time"))),
      mailBool(jboolOr(m, "Read")),
      mailBool(jboolOr(m, "Star")),
      mailBool(jboolOr(m, "Spam")),
      jstrOr(m, "Kind"),
      jstrOr(m, "ReplyTo"),
      jstrOr(j, "Title"),
      jstrOr(j, "Field"),
      jstrOr(j, "Pay"),
      jstrOr(j, "Deadline"),
  };
  return joined(values, "|", true);
}

bool mailKind(std::string_view kind) {
  return std::find(kMailKinds.begin(), kMailKinds.end(), kind) != kMailKinds.end();
}

std::pair<bool, Error> handleMail(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  if (req.kind == "mailSend") return {true, mailSend(deps, ctx, req, res)};
  if (req.kind == "mailSync") return {true, mailSync(deps, ctx, req, res)};
  if (req.kind == "mailLookup") return {true, mailLookup(deps, ctx, req, res)};
  if (req.kind == "mailAct") return {true, mailAct(deps, ctx, req)};
  return {false, {}};
}

void registerMailRequests(RequestTable& table, const HubDeps& deps) {
  // The lambda holds deps by reference, so deps must outlive the table.
  table.addHubLink({mailKind, [&deps](const RequestContext& ctx, const Request& req, Response& res) {
                      auto [served, err] = handleMail(deps, ctx, req, res);
                      return served ? err : errUnknown(req.kind);
                    }});
}

}  // namespace tl
