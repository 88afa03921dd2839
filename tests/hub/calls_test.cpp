/*
 * Reads a call record from hub JSON, writes it as XML and compares the text, as one case of the
 * shared RecordForms suite.
 */
#include "hub/calls.h"

#include <gtest/gtest.h>

#include "hub/record_helpers.h"

namespace tl {
namespace {

using Case = RecordCase;

INSTANTIATE_TEST_SUITE_P(
    Calls, RecordForms,
    ::testing::Values(
        Case{"call",
             [](const json& j) {
               xCall c = xCall::fromJSON(j);
               // The avatar attribute comes from this file path, not from the avatar id in the
               // JSON.
               c.avFile = "avatars/c_r.png";
               return c.toXML();
             },
             R"({"id":"k1","with":"p2","name":"Bo","avatar":"1111111111111111","state":"ringing","incoming":true,
                 "start":1700000000000,"answer":0})",
             R"(<call id="k1" with="p2" name="Bo" avatar="avatars/c_r.png" state="ringing" incoming="true" )"
             R"(start="1700000000000" answer="0"/>)"}),
    recordCaseName);

}  // namespace
}  // namespace tl
