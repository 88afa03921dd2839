#include "hub/message_records.h"

#include <gtest/gtest.h>

#include "hub/record_helpers.h"

namespace tl {
namespace {

using Case = RecordCase;

INSTANTIATE_TEST_SUITE_P(
    Messages, RecordForms,
    ::testing::Values(
        Case{"msg_sent",
             [](const json& j) {
               xMsg x = xMsg::fromMessage(hubMessage::fromJSON(j), "me1");
               x.pic.assign(1, '1');  // not = "1": GCC 12 for Windows gives a false -Wrestrict alarm
               x.file = "msgpics/abc_4x4.png";
               return x.toXML();
             },
             R"({"id":"m1","from":"me1","to":"p2","text":"hello","img":"yes","time":1700000000001})",
             R"(<msg id="m1" with="p2" me="true" text="hello" time="1700000000001" pic="1" file="msgpics/abc_4x4.png"/>)"},
        Case{"msg_received", [](const json& j) { return xMsg::fromMessage(hubMessage::fromJSON(j), "me1").toXML(); },
             R"({"id":"m2","from":"p2","to":"me1","text":"hi back","time":5})",
             R"(<msg id="m2" with="p2" me="false" text="hi back" time="5"/>)"}),
    recordCaseName);

TEST(MessageRecords, JSONRoundTrip) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":"m1","from":"a","to":"b","text":"hey","img":"1","time":1700000000001})",
       R"({"id":"m1","from":"a","to":"b","text":"hey","img":"1","time":1700000000001})"},
      // No picture: `img` is left out; key order is fixed whatever the answer's order was.
      {R"({"time":7,"text":"x","to":"b","from":"a","id":"m2","img":""})",
       R"({"id":"m2","from":"a","to":"b","text":"x","time":7})"},
  };
  for (const auto& c : cases) {
    hubMessage m = hubMessage::fromJSON(parse(c.in));
    EXPECT_EQ(dumpJSON(m.toJSON()), c.out);
    hubMessage back = hubMessage::fromJSON(parse(dumpJSON(m.toJSON())));
    EXPECT_EQ(back.id, m.id);
    EXPECT_EQ(back.img, m.img);
    EXPECT_EQ(back.time, m.time);
  }
}

}  // namespace
}  // namespace tl
