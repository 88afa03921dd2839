/*
 * Checks how posts and stories are read from JSON and written as XML. Each Case feeds the
 * RecordForms suite, whose one test body parses the input, calls the case's build function and
 * compares a compact picture of the tree with the wanted string. A build function may set local
 * file paths between reading and writing, since the JSON in these cases carries stems and no
 * paths. The plain tests at the end look at the record itself, for things the XML doesn't show:
 * the kept media stem, the order of reactions and the depth of nested shares.
 */
#include "hub/posts.h"

#include <string>

#include <gtest/gtest.h>

#include "hub/record_helpers.h"

namespace tl {
namespace {

using Case = RecordCase;

// For cases that need no file path set between reading and writing.
XmlElement post(const json& j) { return xPost::fromJSON(j).toXML(); }

// The prefix becomes part of the test name, as in Posts/RecordForms.JSONToXML/post_full, which
// keeps these cases apart from other families that use the same suite.
INSTANTIATE_TEST_SUITE_P(
    Posts, RecordForms,
    ::testing::Values(
        // Posts: attribute order, reactions sorted by key, then comments, the shared post,
        // media and tags in that order.
        Case{"post_full",
             [](const json& j) {
               xPost p = xPost::fromJSON(j);
               // The avatar attribute must show this path and not the stem 1111111111111111 from
               // the JSON. The image attribute differs: it keeps its stem, and the path goes into
               // file beside it.
               p.avFile = "avatars/a_r.png";
               p.file = "gram/i_4x3.png";
               p.pageAvF = "avatars/pa_r.png";
               // Only the first of the two media gets paths. The second then shows that file is
               // written even when empty, while video and a missing dur are left out.
               p.media[0].file = "gram/m_4x3.png";
               p.media[0].video = "videos/m.ogv";
               return p.toXML();
             },
             R"({"id":"x1","kind":"gram","author":"p1","name":"Ann","farm":"Hill","avatar":"1111111111111111",
                 "caption":"Harvest","image":"2222222222222222","time":1700000000123,"likes":9,"liked":true,
                 "myReact":"love","audience":"friends","mine":true,"reactions":{"wow":2,"angry":1,"like":5},
                 "comments":[{"id":"c1","author":"p2","name":"Bo","text":"nice","time":17,"mine":false}],
                 "shared":{"id":"x0","kind":"gram","author":"p9","name":"Cy","farm":"Dale","caption":"orig",
                           "image":"","time":5,"likes":0,"liked":false,"mine":false},
                 "media":[{"kind":"video","stem":"3333333333333333","w":1280,"h":720,"dur":12.5,"ready":true},
                          {"kind":"photo","stem":"4444444444444444","w":4,"h":3,"ready":false}],
                 "pending":true,"game":"g1","gameName":"Stack","group":"gr","groupName":"Growers","page":"pg",
                 "pageName":"Mill","pageAvatar":"5555555555555555","credit":"by Cy","creditUrl":"https://c.example/x",
                 "clip":true,"reel":true,"feeling":"happy","place":"Field 4",
                 "tags":[{"id":"p2","name":"Bo"}]})",
             R"(<post id="x1" kind="gram" author="p1" name="Ann" farm="Hill" avatar="avatars/a_r.png" caption="Harvest" )"
             R"(image="2222222222222222" file="gram/i_4x3.png" time="1700000000123" likes="9" liked="true" myReact="love" )"
             R"(audience="friends" mine="true" pending="true" game="g1" gameName="Stack" group="gr" groupName="Growers" )"
             R"(page="pg" pageName="Mill" pageAvatar="avatars/pa_r.png" credit="by Cy" creditUrl="https://c.example/x" )"
             R"(clip="true" reel="true" feeling="happy" place="Field 4">)"
             R"(<react k="angry" n="1"/><react k="like" n="5"/><react k="wow" n="2"/>)"
             R"(<comment id="c1" author="p2" name="Bo" text="nice" time="17" mine="false"/>)"
             R"(<shared id="x0" kind="gram" author="p9" name="Cy" farm="Dale" caption="orig" image="" file="" time="5" )"
             R"(likes="0" liked="false" mine="false"/>)"
             R"(<m kind="video" file="gram/m_4x3.png" video="videos/m.ogv" w="1280" h="720" dur="12.5" ready="true"/>)"
             R"(<m kind="photo" file="" w="4" h="3" ready="false"/>)"
             R"(<tag id="p2" name="Bo"/></post>)"},
        // Every optional attribute left out; the picture file is always written.
        Case{"post_minimal", post, R"({"id":"x2","pending":false,"clip":false,"reactions":{},"comments":[],"shared":null})",
             R"(<post id="x2" kind="" author="" name="" farm="" caption="" image="" file="" time="0" likes="0" )"
             R"(liked="false" mine="false"/>)"},
        // Reactions that are not numbers are skipped; fractions are cut.
        Case{"post_reaction_values", post, R"({"id":"x3","reactions":{"b":"many","a":2.9,"c":null}})",
             R"(<post id="x3" kind="" author="" name="" farm="" caption="" image="" file="" time="0" likes="0" )"
             R"(liked="false" mine="false"><react k="a" n="2"/></post>)"},
        Case{"story",
             [](const json& j) {
               // The image stem of a story doesn't reach the XML at all; only the file path set
               // below does.
               xStory s = xStory::fromJSON(j);
               s.avFile = "avatars/s_r.png";
               s.file = "stories/s_9x16.png";
               return s.toXML();
             },
             R"({"id":"s1","author":"p1","name":"Ann","avatar":"1111111111111111","image":"2222222222222222","text":"sunrise",
                 "time":1700000000000,"seen":true,"views":3,"mine":false,"song":"Hay","studio":true})",
             R"(<story id="s1" author="p1" name="Ann" avatar="avatars/s_r.png" file="stories/s_9x16.png" text="sunrise" )"
             R"(time="1700000000000" seen="true" views="3" mine="false" song="Hay" studio="true"/>)"},
        Case{"story_minimal", [](const json& j) { return xStory::fromJSON(j).toXML(); }, R"({"id":"s2","studio":false})",
             R"(<story id="s2" author="" name="" file="" text="" time="0" seen="false" views="0" mine="false"/>)"}),
    recordCaseName);

// No file is set here, so the wanted XML has an empty file and no trace of the stem, though the
// record still holds it.
TEST(PostRecords, MediaKeepsStemForFetchingOnly) {
  xPost p = xPost::fromJSON(parse(R"({"media":[{"kind":"video","stem":"0123456789abcdef","ready":true}]})"));
  // ASSERT rather than EXPECT, so an empty list ends the test before media[0] is touched.
  ASSERT_EQ(p.media.size(), 1u);
  EXPECT_EQ(p.media[0].stem, kStem);
  EXPECT_TRUE(p.media[0].isVideo());
  EXPECT_TRUE(p.media[0].ready);
  EXPECT_EQ(show(p.media[0].toXML()), R"(<m kind="video" file="" w="0" h="0" ready="true"/>)");
}

TEST(PostRecords, SortReactsFollowsTheMap) {
  xPost p;
  p.reactions = {{"zz", 1}, {"Ab", 2}, {"ab", 3}};
  // Builds the reacts list from the map filled by hand above. Keys compare by character code, so
  // "Ab" comes before "ab" and "zz" is last.
  p.sortReacts();
  ASSERT_EQ(p.reacts.size(), 3u);
  EXPECT_EQ(p.reacts[0].k, "Ab");
  EXPECT_EQ(p.reacts[1].k, "ab");
  EXPECT_EQ(p.reacts[2].k, "zz");
}

TEST(PostRecords, DeeplySharedPostsAreCutOff) {
  // A chain of 50 shares: only the first few levels are kept, and writing it does not recurse
  // without end.
  std::string text = R"({"id":"leaf"})";
  // Wraps from the inside out: p0 holds the leaf and p49 ends up outermost, giving 50 nested
  // shares.
  for (int i = 0; i < 50; ++i) text = R"({"id":"p)" + std::to_string(i) + R"(","shared":)" + text + "}";
  xPost p = xPost::fromJSON(parse(text));
  int depth = 0;
  // Counts the links followed until a post has no shared entry, so the top post itself isn't
  // counted.
  for (const xPost* q = &p; !q->shared.empty(); q = &q->shared.front()) ++depth;
  EXPECT_EQ(depth, xPost::kMaxShareDepth);
  // The one child is the directly shared post; deeper levels add nothing to the top element.
  EXPECT_EQ(p.toXML().children.size(), 1u);
}

}  // namespace
}  // namespace tl
