#include "hub/players.h"

#include <gtest/gtest.h>

#include "hub/record_helpers.h"

namespace tl {
namespace {

using Case = RecordCase;

XmlElement player(const json& j) { return xPlayer::fromJSON(j).toXML(); }

INSTANTIATE_TEST_SUITE_P(
    Players, RecordForms,
    ::testing::Values(
        // Players: every attribute, number forms, the local avatar rather than the stem.
        Case{"player_full",
             [](const json& j) {
               xPlayer p = xPlayer::fromJSON(j);
               EXPECT_EQ(p.avatar, kStem);
               p.avFile = "avatars/" + kStem + "_r.png";
               return p.toXML();
             },
             R"({"id":"p1","name":"Ann","farm":"Hill","code":"4711","avatar":"0123456789abcdef","money":1500000,
                 "hectares":12.5,"munchie":3,"map":"Elm Creek","posts":7,"online":true,"ai":true})",
             R"(<player id="p1" name="Ann" farm="Hill" code="4711" avatar="avatars/0123456789abcdef_r.png" )"
             R"(money="1.5e+06" hectares="12.5" munchie="3" map="Elm Creek" posts="7" online="true" ai="true"/>)"},
        // Empty code, no avatar file and a person (not AI) leave those attributes out; the
        // stem itself is never written.
        Case{"player_omissions", player, R"({"id":"p2","avatar":"0123456789abcdef","money":0.00005,"hectares":123456})",
             R"(<player id="p2" name="" farm="" money="5e-05" hectares="123456" munchie="0" map="" posts="0" online="false"/>)"},
        // Keys match regardless of letter case, an exact key winning; values of the wrong type
        // count as absent.
        Case{"player_key_case", player, R"({"ID":"p3","NAME":"folded","name":"exact","Online":true,"posts":"7","farm":5})",
             R"(<player id="p3" name="exact" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="true"/>)"},
        Case{"player_not_object", player, R"([1,2])",
             R"(<player id="" name="" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="false"/>)"},
        Case{"me_full",
             [](const json& j) {
               xMe m = xMe::fromSync(j);
               EXPECT_EQ(m.cover, kStem);
               m.coverFile = "covers/" + kStem + "_640x360.png";
               m.setMutedMins(1'000'000'000'000);
               return m.toXML();
             },
             R"({"me":{"id":"p1","name":"Ann","farm":"Hill"},"mod":"admin","mutedUntil":1000000090000,
                 "bio":"hi","cover":"0123456789abcdef","followers":4,"following":5})",
             R"(<me id="p1" name="Ann" farm="Hill" money="0" hectares="0" munchie="0" map="" posts="0" online="false" )"
             R"(mod="admin" mutedUntil="1000000090000" mutedMins="2" bio="hi" cover="covers/0123456789abcdef_640x360.png" )"
             R"(followers="4" following="5"/>)"},
        // A mute that has run out writes its time but no minutes; no role and no cover are left out.
        Case{"me_past_mute",
             [](const json& j) {
               xMe m = xMe::fromSync(j);
               m.setMutedMins(2'000'000'000'000);
               return m.toXML();
             },
             R"({"me":{"id":"p1"},"mutedUntil":1000000090000})",
             R"(<me id="p1" name="" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="false" )"
             R"(mutedUntil="1000000090000" bio="" followers="0" following="0"/>)"},
        Case{"features", [](const json& j) { return xFeatures::fromJSON(j).toXML(); },
             R"({"ai":true,"gram":true,"dealer":1,"Calls":true,"weather":true})",
             R"(<features gram="true" book="false" stories="false" messages="false" calls="true" boards="false" )"
             R"(games="false" dealer="false" ai="true"/>)"}),
    recordCaseName);

}  // namespace
}  // namespace tl
