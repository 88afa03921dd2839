#include "hub/notifications.h"

#include <gtest/gtest.h>

#include "hub/record_helpers.h"

namespace tl {
namespace {

using Case = RecordCase;

INSTANTIATE_TEST_SUITE_P(
    Notifications, RecordForms,
    ::testing::Values(
        Case{"notif",
             [](const json& j) {
               xNotif n = xNotif::fromJSON(j);
               n.avFile = "avatars/n_r.png";
               return n.toXML();
             },
             R"({"id":"n1","kind":"like","from":"p2","name":"Bo","avatar":"1111111111111111","post":"x1","text":"liked",
                 "time":99,"read":true})",
             R"(<n id="n1" kind="like" from="p2" name="Bo" avatar="avatars/n_r.png" post="x1" text="liked" time="99" read="true"/>)"},
        Case{"notif_minimal", [](const json& j) { return xNotif::fromJSON(j).toXML(); }, R"({"id":"n2","kind":"poke"})",
             R"(<n id="n2" kind="poke" from="" name="" time="0" read="false"/>)"}),
    recordCaseName);

}  // namespace
}  // namespace tl
