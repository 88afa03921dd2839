#include "hub/record_form.h"

#include <gtest/gtest.h>

#include "hub/notifications.h"
#include "hub/players.h"
#include "hub/record_helpers.h"

namespace tl {
namespace {

using Case = RecordCase;

// Every family's cases run here: the record read from the JSON, written as XML.
TEST_P(RecordForms, JSONToXML) {
  const Case& c = GetParam();
  EXPECT_EQ(show(c.build(parse(c.in))), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RecordForms,
    ::testing::Values(
        Case{"player_list", [](const json& j) { return recordsToXML("friends", recordsFromJSON<xPlayer>(j, "friends")); },
             R"({"Friends":[{"id":"a"},3,{"id":"b"}]})",
             R"(<friends><player id="a" name="" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="false"/>)"
             R"(<player id="b" name="" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="false"/></friends>)"},
        // Lists are written as an empty wrapper when missing.
        Case{"empty_list", [](const json& j) { return recordsToXML("notifs", recordsFromJSON<xNotif>(j, "notifications")); },
             R"({"notifications":{"id":"not a list"}})", R"(<notifs/>)"}),
    recordCaseName);

}  // namespace
}  // namespace tl
