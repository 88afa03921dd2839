/*
 * Checks the XML written for about details, groups, pages, members and game scores. Each Case is
 * run by the shared RecordForms test body, which parses the input, builds the element and compares
 * its compact picture with the wanted text. Cases with pictures set a local path after reading,
 * because the path and not the stem from the JSON is what gets written.
 */
#include "hub/profiles.h"

#include <gtest/gtest.h>

#include "hub/record_form.h"
#include "hub/record_helpers.h"

namespace tl {
namespace {

using Case = RecordCase;

// In the about case the trait 7 is dropped because it isn't a string. In about_empty an age of 0
// counts as not given, which leaves a bare element. In games the score "x" is skipped and 12.0 is
// written as 12.
INSTANTIATE_TEST_SUITE_P(
    Profiles, RecordForms,
    ::testing::Values(
        Case{"about", [](const json& j) { return xAbout::fromJSON(j).toXML(); },
             R"({"rel":"married","relWith":"p2","relWithName":"Bo","age":41,"location":"Elm","hometown":"Oak",
                 "work":"farmer","song":"Hay","traits":["calm",7,"early riser"]})",
             R"(<about rel="married" relWith="p2" relWithName="Bo" age="41" location="Elm" hometown="Oak" work="farmer" )"
             R"(song="Hay"><trait>calm</trait><trait>early riser</trait></about>)"},
        Case{"about_empty", [](const json& j) { return xAbout::fromJSON(j).toXML(); }, R"({"age":0,"traits":[]})",
             R"(<about/>)"},
        Case{"group",
             [](const json& j) {
               xGroup g = xGroup::fromJSON(j);
               // Replaces the stem from the JSON in the cover attribute. The group's false flags,
               // such as admin, are still written out.
               g.coverFile = "covers/g_8x2.png";
               return g.toXML();
             },
             R"({"id":"g1","name":"Growers","about":"we grow","cover":"1111111111111111","private":true,"members":12,
                 "posts":30,"member":true,"admin":false,"owner":false,"requested":true,"requests":2,"ownerName":"Ann",
                 "last":1700000000000})",
             R"(<group id="g1" name="Growers" about="we grow" cover="covers/g_8x2.png" private="true" members="12" posts="30" )"
             R"(member="true" admin="false" owner="false" requested="true" requests="2" ownerName="Ann" last="1700000000000"/>)"},
        Case{"page",
             [](const json& j) {
               xPage p = xPage::fromJSON(j);
               // Only the avatar gets a path. The cover stem in the JSON leaves no attribute in
               // the wanted XML.
               p.avFile = "avatars/p_r.png";
               return p.toXML();
             },
             R"({"id":"pg","name":"Mill","category":"shop","about":"flour","avatar":"1111111111111111",
                 "cover":"2222222222222222","followers":1000000,"following":true,"admin":true,"owner":false,
                 "ownerName":"Cy","posts":4})",
             R"(<page id="pg" name="Mill" category="shop" about="flour" avatar="avatars/p_r.png" followers="1000000" )"
             R"(following="true" admin="true" owner="false" ownerName="Cy" posts="4"/>)"},
        Case{"member_admin",
             [](const json& j) {
               // The admin flag is passed in beside the player, not read from this JSON. True adds
               // admin="true" after the player's own attributes; false, in the next case, adds
               // nothing.
               return xMember{xPlayer::fromJSON(j), true}.toXML();
             },
             R"({"id":"p1","name":"Ann","online":true})",
             R"(<player id="p1" name="Ann" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="true" admin="true"/>)"},
        Case{"member_not_admin", [](const json& j) { return xMember{xPlayer::fromJSON(j), false}.toXML(); },
             R"({"id":"p1","ai":true})",
             R"(<player id="p1" name="" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="false" ai="true"/>)"},
        // Game scores come as a map and are listed by game id.
        Case{"games", [](const json& j) { return recordsToXML("games", xGame::listFromJSON(j)); },
             R"({"tractor":40,"apple":7,"bale":"x","corn":12.0})",
             R"(<games><game id="apple" score="7"/><game id="corn" score="12"/><game id="tractor" score="40"/></games>)"}),
    recordCaseName);

}  // namespace
}  // namespace tl
