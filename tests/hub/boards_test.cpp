#include "hub/boards.h"

#include <gtest/gtest.h>

#include "hub/record_helpers.h"

namespace tl {
namespace {

using Case = RecordCase;

INSTANTIATE_TEST_SUITE_P(
    Boards, RecordForms,
    ::testing::Values(
        // Boards take each row's player fields; the row avatar stays unwritten while empty.
        Case{"board", [](const json& j) { return xBoard::fromJSON(j).toXML(); },
             R"({"kind":"money","myRank":2,"total":50,"rows":[
                 {"rank":1,"player":{"id":"p9","name":"Cy","farm":"Dale","online":true,"avatar":"1111111111111111"},"value":2500000.5,"me":false},
                 {"rank":2,"player":{"id":"p1","name":"Ann","farm":"Hill"},"value":0.5,"me":true},
                 "junk"]})",
             R"(<board kind="money" myRank="2" total="50">)"
             R"(<row rank="1" id="p9" name="Cy" farm="Dale" value="2.5000005e+06" me="false" online="true"/>)"
             R"(<row rank="2" id="p1" name="Ann" farm="Hill" value="0.5" me="true" online="false"/></board>)"},
        // A row whose player is not an object keeps its own fields only; a row avatar, once
        // filled in, sits between the farm and the value.
        Case{"board_row_avatar",
             [](const json& j) {
               xBoard b = xBoard::fromJSON(j);
               if (!b.rows.empty()) b.rows[0].avatar = "avatars/r_r.png";
               return b.toXML();
             },
             R"({"kind":"fields","rows":[{"rank":3,"player":"p1","value":7,"me":true}]})",
             R"(<board kind="fields" myRank="0" total="0">)"
             R"(<row rank="3" id="" name="" farm="" avatar="avatars/r_r.png" value="7" me="true" online="false"/></board>)"}),
    recordCaseName);

}  // namespace
}  // namespace tl
