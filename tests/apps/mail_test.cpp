/*
 * Checks the mail requests from the phone's flat fields to the hub's JSON and back. Mails and
 * addresses return as packed text: values are joined by "|", records by "^" and lists by commas,
 * so mailEsc() has to escape the first two inside values. The two free functions are tested
 * directly, while the requests run through a fixture with a fake hub, where a test registers a
 * reply, asks, then looks at both the call and the answer. Times are written in the local zone, so
 * tests that compare them fix the zone first.
 */
#include "apps/mail.h"

#include <gtest/gtest.h>

#include "../hub/hub_world.h"
#include "core/json.h"

namespace tl {
namespace {

using test::HubWorld;
using test::LocalZone;
using test::Received;
using test::reply;

using Fields = std::vector<Field>;

TEST(MailEsc, EscapesSeparatorsDropsOtherControls) {
  // The percent sign is escaped too, so a literal "%0A" becomes "%250A" and cannot be mistaken for
  // a line break. The string with control characters is built in two parts because a hex escape
  // takes in all hex digits that follow, and "\x1fend" would swallow the "e".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, ünïcode", "plain text, ünïcode"},
      {"a|b^c%d", "a%7Cb%5Ec%25d"},
      {"line\nbreak\r\ttab", "line%0Abreak%0D%09tab"},
      {std::string("form\ffeed\x01\x1f") + "end", "formfeedend"},
      {"%0A", "%250A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mailEsc(c.in), c.want) << c.in;
}

TEST(MailRecord, SeventeenValuesInOrderWithJobOrWithout) {
  // The expected text holds a local time, so without a fixed zone the result would depend on the
  // machine.
  LocalZone utc("UTC0");
  json mail = json::parse(R"({
    "id": "m1", "box": "inbox", "fromAddr": "ann@hub", "fromName": "Ann|A",
    "to": ["bo@hub", "cy@hub"], "subject": "100% fresh", "body": "hi\nthere", "time": 1700000000000,
    "read": true, "star": false, "spam": true, "kind": "job", "replyTo": "m0",
    "job": {"title": "Harvest", "field": "North", "pay": "500", "deadline": "Friday"}})");
  EXPECT_EQ(mailRecord(mail),
            "m1|inbox|ann@hub|Ann%7CA|bo@hub,cy@hub|100%25 fresh|hi%0Athere|2023-11-14 22:13|1|0|1|job|m0|"
            "Harvest|North|500|Friday");
  // The kind stays "job", yet the four job values become empty. They are not left out: 17 values
  // need 16 separators, so a reader can go by position.
  mail.erase("job");
  std::string plain = mailRecord(mail);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '|'), 16) << plain;
  EXPECT_TRUE(plain.ends_with("|job|m0||||")) << plain;
  // Members in the hub's own capitals read the same.
  EXPECT_EQ(mailRecord(json::parse(R"({"ID": "x", "Box": "sent", "Time": 0})")).substr(0, 7), "x|sent|");
}

// Its ask() hides the one of HubWorld and fills in the host, so tests name only the kind and the
// fields.
struct Mail : ::testing::Test, HubWorld {
  Config host = withHost();
  std::pair<Error, Response> ask(const std::string& kind, Fields f) { return HubWorld::ask(host, kind, std::move(f)); }
  static std::string field(const Response& r, const std::string& name) {
    for (const auto& f : r.fields)
      if (f.name == name) return f.value;
    return "<none>";
  }
  // Gives an empty request when nothing arrived, since back() on an empty list is undefined.
  Received last(const std::string& path) {
    auto got = fake.to(path);
    return got.empty() ? Received{} : got.back();
  }
};

TEST_F(Mail, SendPassesFieldsAndJobOnlyForJobs) {
  fake.server().on("POST", "/api/mail/send", reply(200, R"({"id":"m9","from":"ann@hub","sent":["bo@hub","cy@hub"],"failed":["zz@hub"]})"));
  auto [err, res] = ask("mailSend", {{"to", "bo@hub, cy@hub"}, {"subject", "a|b"}, {"body", "x\ny"}, {"kind", "job"},
                                     {"jobTitle", "Bale"}, {"jobPay", "20"}});
  ASSERT_FALSE(err) << err.message();
  // Separators and line breaks go to the hub unescaped, because escaping belongs only to the
  // packed answers. Absent job parts are sent as empty strings.
  json sent = json::parse(last("/api/mail/send").body);
  EXPECT_EQ(sent, json::parse(R"({"to":"bo@hub, cy@hub","subject":"a|b","body":"x\ny","kind":"job","replyTo":"",
                                  "job":{"title":"Bale","field":"","pay":"20","deadline":""}})"));
  EXPECT_EQ(field(res, "id"), "m9");
  EXPECT_EQ(field(res, "from"), "ann@hub");
  EXPECT_EQ(field(res, "sent"), "bo@hub,cy@hub");
  EXPECT_EQ(field(res, "failed"), "zz@hub");

  auto [err2, res2] = ask("mailSend", {{"to", "bo@hub"}, {"kind", "note"}, {"jobTitle", "ignored"}});
  ASSERT_FALSE(err2) << err2.message();
  // The kind decides, not the job fields: "jobTitle" is given, but a note carries no job.
  EXPECT_FALSE(json::parse(last("/api/mail/send").body).contains("job"));
}

TEST_F(Mail, SyncPacksRecordsAndPassesRevisionOn) {
  LocalZone utc("UTC0");
  // The revision is 2^53 + 1, which a double cannot hold, so a detour through floating point would
  // change its last digit.
  fake.server().on("GET", "/api/mail", reply(200, R"({"address":"ann@hub","name":"Ann","rev":9007199254740993,
      "more":true,"gone":["g|1","g2"],"mails":[
        {"ID":"a","Box":"inbox","Subject":"s1","Time":60000},
        {"ID":"b","Box":"inbox","Subject":"s2","Body":"x^y","Time":120000}]})"));
  auto [err, res] = ask("mailSync", {{"since", "41&x=1"}});
  ASSERT_FALSE(err) << err.message();
  // The "&" and "=" in the phone's value are encoded, so it stays one parameter and cannot add a
  // second.
  EXPECT_EQ(last("/api/mail").query, "since=41%26x%3D1");
  EXPECT_EQ(field(res, "address"), "ann@hub");
  EXPECT_EQ(field(res, "rev"), "9007199254740993");
  EXPECT_EQ(field(res, "more"), "1");
  EXPECT_EQ(field(res, "gone"), "g%7C1,g2");
  // The "^" in the second body becomes %5E, which leaves the one between the records as the only
  // separator. 60000 milliseconds give 00:01.
  EXPECT_EQ(field(res, "data"), "a|inbox||||s1||1970-01-01 00:01|0|0|0||||||^b|inbox||||s2|x%5Ey|1970-01-01 00:02|0|0|0||||||");
}

TEST_F(Mail, LookupAndActSendWhatThePhoneAsked) {
  fake.server().on("GET", "/api/mail/lookup",
                   reply(200, R"({"addresses":[{"address":"bo@hub","name":"Bo","farm":"Hill|Top"},{"Address":"cy@hub"}]})"));
  fake.server().on("POST", "/api/mail/act", reply(200, "{}"));
  auto [err, res] = ask("mailLookup", {{"q", "b o"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(last("/api/mail/lookup").query, "q=b+o");
  // Each address has three values. The second has no name or farm and keeps its two separators.
  EXPECT_EQ(field(res, "data"), "bo@hub|Bo|Hill%7CTop^cy@hub||");

  // The ids are split at commas and trimmed, and the empty one between the two commas is dropped.
  auto [err2, res2] = ask("mailAct", {{"ids", " m1 ,, m2 "}, {"action", "star"}});
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(json::parse(last("/api/mail/act").body), json::parse(R"({"ids":["m1","m2"],"action":"star"})"));
  EXPECT_TRUE(res2.fields.empty());
}

TEST_F(Mail, HubFailuresAndOtherKinds) {
  fake.server().on("GET", "/api/mail", reply(500, R"({"error":"mailbox is resting"})"));
  // The body is valid JSON but an array, so it counts as a bad answer despite status 200.
  fake.server().on("GET", "/api/mail/lookup", reply(200, R"(["not","an","object"])"));
  EXPECT_EQ(ask("mailSync", {}).first.message(), "mailbox is resting");
  EXPECT_EQ(ask("mailLookup", {}).first.message(), "the server sent a bad answer");
  EXPECT_EQ(ask("mailDelete", {}).first.message(), "unknown request \"mailDelete\"");
}

}  // namespace
}  // namespace tl
