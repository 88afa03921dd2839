/*
 * Checks the hub records from end to end: JSON text is parsed, turned into a record and written as
 * an element tree, which is then compared as one compact string. Most of this is a table of cases
 * run by a single parameterised test, where each case brings its own build function and may set
 * local file paths or the current time between reading and writing. Plain tests cover what the XML
 * can't show, such as stems kept in the record, the order of reactions and the limit on nested
 * shares. The last test takes messages from JSON to a record and back again.
 */
#include "hub/records.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tl {
namespace {

// A compact, escape-free picture of an element tree: attribute order and omissions are what
// these tests look at.
std::string show(const XmlElement& e) {
  // Nothing is escaped, so the result is for comparing and reading, not for parsing again.
  std::string s = "<" + e.name;
  // Attributes come out in stored order, so a case fails when two of them swap places even if the
  // values are right.
  for (const auto& [k, v] : e.attrs) s += " " + k + "=\"" + v + "\"";
  // An element with neither text nor children takes the short form, as in <about/>, so wanted
  // strings must use it too.
  if (e.children.empty() && e.text.empty()) return s + "/>";
  // Text goes before the children, whatever their order in a real document would be.
  s += ">" + e.text;
  for (const XmlElement& c : e.children) s += show(c);
  return s + "</" + e.name + ">";
}

// Turns a case's text into json and reports the text itself when it doesn't parse, so a typo in a
// literal is easy to find.
json parse(const std::string& text) {
  auto j = parseJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  // EXPECT_TRUE doesn't stop the test, so a failed parse must still return something. A default
  // json is used rather than reading an empty result.
  return j ? *j : json();
}

// One row of the table, filled by position in the order name, build, in, want. Reordering the
// fields would break the rows below.
struct Case {
  // Ends up in the test name, so it must be unique in the table and use only letters, digits and
  // underscores.
  std::string name;
  // Holds either a plain function such as player or a lambda that changes the record before
  // writing it.
  std::function<XmlElement(const json&)> build;
  std::string in;
  // The exact output of show, including attribute order and which attributes are absent.
  std::string want;
};

// Shortcuts for cases that write the record just as it was read, with no path set in between.
XmlElement player(const json& j) { return xPlayer::fromJSON(j).toXML(); }
XmlElement post(const json& j) { return xPost::fromJSON(j).toXML(); }

// Carries no state of its own; it only gives TEST_P the Case parameter.
class RecordForms : public ::testing::TestWithParam<Case> {};

// The single body behind the whole table. A new record needs a new Case, not a new test.
TEST_P(RecordForms, JSONToXML) {
  const Case& c = GetParam();
  // Comparing strings rather than trees makes a failure print both forms in full, so the differing
  // attribute can be seen.
  EXPECT_EQ(show(c.build(parse(c.in))), c.want);
}

// The same 16 characters are spelled out in the JSON and XML literals below, so changing them here
// means changing those as well. At namespace scope the lambdas can use it without a capture.
const std::string kStem = "0123456789abcdef";

// Some inputs hold entries meant to be dropped or defaulted. In features, dealer is 1 and not a
// boolean, so it is written as false, and the weather key has no attribute. In games the score "x"
// is skipped. In board the "junk" row disappears, and the value 2500000.5 is written as
// 2.5000005e+06.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordForms,
    ::testing::Values(
        // Players: every attribute, number forms, the local avatar rather than the stem.
        Case{"player_full",
             [](const json& j) {
               xPlayer p = xPlayer::fromJSON(j);
               // Reading must put the stem in avatar and leave avFile to be set later. The two are
               // separate fields, and only the path is written.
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
               // The player fields sit under "me" in the JSON while mod, bio and the rest lie
               // beside it; both end up as attributes of one element.
               xMe m = xMe::fromSync(j);
               EXPECT_EQ(m.cover, kStem);
               m.coverFile = "covers/" + kStem + "_640x360.png";
               // The argument acts as the current time in milliseconds. The mute ends at
               // 1000000090000, which is 90000 ms or one and a half minutes later, and is written
               // as 2 minutes rather than cut to 1.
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
               // This time is later than the end of the mute, so no minutes remain and mutedMins
               // is left out instead of being written as zero or a negative number.
               m.setMutedMins(2'000'000'000'000);
               return m.toXML();
             },
             R"({"me":{"id":"p1"},"mutedUntil":1000000090000})",
             R"(<me id="p1" name="" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="false" )"
             R"(mutedUntil="1000000090000" bio="" followers="0" following="0"/>)"},
        Case{"features", [](const json& j) { return xFeatures::fromJSON(j).toXML(); },
             R"({"ai":true,"gram":true,"dealer":1,"Calls":true,"weather":true})",
             R"(<features gram="true" book="false" stories="false" messages="false" calls="true" boards="false" )"
             R"(games="false" dealer="false" ai="true"/>)"},
        // Posts: attribute order, reactions sorted by key, then comments, the shared post,
        // media and tags in that order.
        Case{"post_full",
             [](const json& j) {
               // This input sets every optional attribute, so it pins the complete attribute
               // order; post_minimal is its counterpart.
               xPost p = xPost::fromJSON(j);
               p.avFile = "avatars/a_r.png";
               p.file = "gram/i_4x3.png";
               // The page avatar follows the same rule as the author's: the path is written and
               // the stem 5555555555555555 is not.
               p.pageAvF = "avatars/pa_r.png";
               // The second medium is left without paths on purpose of contrast: its file is
               // written empty, and it has no video attribute.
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
               xStory s = xStory::fromJSON(j);
               // Without this line the avatar attribute would be missing, as in story_minimal,
               // whereas file would still be written but empty.
               s.avFile = "avatars/s_r.png";
               s.file = "stories/s_9x16.png";
               return s.toXML();
             },
             R"({"id":"s1","author":"p1","name":"Ann","avatar":"1111111111111111","image":"2222222222222222","text":"sunrise",
                 "time":1700000000000,"seen":true,"views":3,"mine":false,"song":"Hay","studio":true})",
             R"(<story id="s1" author="p1" name="Ann" avatar="avatars/s_r.png" file="stories/s_9x16.png" text="sunrise" )"
             R"(time="1700000000000" seen="true" views="3" mine="false" song="Hay" studio="true"/>)"},
        Case{"story_minimal", [](const json& j) { return xStory::fromJSON(j).toXML(); }, R"({"id":"s2","studio":false})",
             R"(<story id="s2" author="" name="" file="" text="" time="0" seen="false" views="0" mine="false"/>)"},
        Case{"notif",
             [](const json& j) {
               xNotif n = xNotif::fromJSON(j);
               // The avatar shows up only as this path. In notif_minimal, avatar, post and text
               // are left out when empty, but from and name are written as empty strings.
               n.avFile = "avatars/n_r.png";
               return n.toXML();
             },
             R"({"id":"n1","kind":"like","from":"p2","name":"Bo","avatar":"1111111111111111","post":"x1","text":"liked",
                 "time":99,"read":true})",
             R"(<n id="n1" kind="like" from="p2" name="Bo" avatar="avatars/n_r.png" post="x1" text="liked" time="99" read="true"/>)"},
        Case{"notif_minimal", [](const json& j) { return xNotif::fromJSON(j).toXML(); }, R"({"id":"n2","kind":"poke"})",
             R"(<n id="n2" kind="poke" from="" name="" time="0" read="false"/>)"},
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
               // Sets the cover attribute, which must not show the stem from the JSON.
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
               // The page's cover stem isn't written, and no cover path is set here, so the wanted
               // XML has only the avatar.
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
               // A member is written as a player element with admin="true" at the end. The flag
               // comes from the second value here and not from the JSON; false leaves the
               // attribute out.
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
             R"(<games><game id="apple" score="7"/><game id="corn" score="12"/><game id="tractor" score="40"/></games>)"},
        // Boards take each row's player fields; the row avatar stays unwritten while empty.
        Case{"board", [](const json& j) { return xBoard::fromJSON(j).toXML(); },
             R"({"kind":"money","myRank":2,"total":50,"rows":[
                 {"rank":1,"player":{"id":"p9","name":"Cy","farm":"Dale","online":true,"avatar":"1111111111111111"},"value":2500000.5,"me":false},
                 {"rank":2,"player":{"id":"p1","name":"Ann","farm":"Hill"},"value":0.5,"me":true},
                 "junk"]})",
             R"(<board kind="money" myRank="2" total="50">)"
             R"(<row rank="1" id="p9" name="Cy" farm="Dale" value="2.5000005e+06" me="false" online="true"/>)"
             R"(<row rank="2" id="p1" name="Ann" farm="Hill" value="0.5" me="true" online="false"/></board>)"},
        Case{"msg_sent",
             [](const json& j) {
               // The second argument is the reader's own id. The sender "me1" matches it, so me is
               // true and with names the receiver, p2. In msg_received the sender is p2, so me is
               // false and with names the sender instead.
               xMsg x = xMsg::fromMessage(hubMessage::fromJSON(j), "me1");
               // The wanted pic is the value set here, not the "yes" that arrived as img. Without
               // a picture, pic and file are both left out, as msg_received shows.
               x.pic = "1";
               x.file = "msgpics/abc_4x4.png";
               return x.toXML();
             },
             R"({"id":"m1","from":"me1","to":"p2","text":"hello","img":"yes","time":1700000000001})",
             R"(<msg id="m1" with="p2" me="true" text="hello" time="1700000000001" pic="1" file="msgpics/abc_4x4.png"/>)"},
        Case{"msg_received", [](const json& j) { return xMsg::fromMessage(hubMessage::fromJSON(j), "me1").toXML(); },
             R"({"id":"m2","from":"p2","to":"me1","text":"hi back","time":5})",
             R"(<msg id="m2" with="p2" me="false" text="hi back" time="5"/>)"},
        Case{"call",
             [](const json& j) {
               xCall c = xCall::fromJSON(j);
               // Only the avatar needs a path. An answer time of 0 is still written, unlike the
               // zero age in about_empty.
               c.avFile = "avatars/c_r.png";
               return c.toXML();
             },
             R"({"id":"k1","with":"p2","name":"Bo","avatar":"1111111111111111","state":"ringing","incoming":true,
                 "start":1700000000000,"answer":0})",
             R"(<call id="k1" with="p2" name="Bo" avatar="avatars/c_r.png" state="ringing" incoming="true" )"
             R"(start="1700000000000" answer="0"/>)"},
        Case{"player_list", [](const json& j) { return recordsToXML("friends", recordsFromJSON<xPlayer>(j, "friends")); },
             R"({"Friends":[{"id":"a"},3,{"id":"b"}]})",
             R"(<friends><player id="a" name="" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="false"/>)"
             R"(<player id="b" name="" farm="" money="0" hectares="0" munchie="0" map="" posts="0" online="false"/></friends>)"},
        // Lists are written as an empty wrapper when missing.
        Case{"empty_list", [](const json& j) { return recordsToXML("notifs", recordsFromJSON<xNotif>(j, "notifications")); },
             R"({"notifications":{"id":"not a list"}})", R"(<notifs/>)"}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// The stem stays in the record but never appears in the XML written here, where file is empty
// because no path was set.
TEST(Records, MediaKeepsStemForFetchingOnly) {
  xPost p = xPost::fromJSON(parse(R"({"media":[{"kind":"video","stem":"0123456789abcdef","ready":true}]})"));
  // Stops the test on a wrong size, since the lines below index the first entry.
  ASSERT_EQ(p.media.size(), 1u);
  EXPECT_EQ(p.media[0].stem, kStem);
  EXPECT_TRUE(p.media[0].isVideo());
  EXPECT_TRUE(p.media[0].ready);
  // Width and height default to 0 and are written, while an absent dur leaves no attribute.
  EXPECT_EQ(show(p.media[0].toXML()), R"(<m kind="video" file="" w="0" h="0" ready="true"/>)");
}

TEST(Records, SortReactsFollowsTheMap) {
  xPost p;
  // Fills the map directly, so reacts has to be built by the sortReacts call that follows.
  p.reactions = {{"zz", 1}, {"Ab", 2}, {"ab", 3}};
  p.sortReacts();
  ASSERT_EQ(p.reacts.size(), 3u);
  // Upper case sorts before lower case because keys compare by character code, so "Ab" and "ab"
  // also stay separate entries.
  EXPECT_EQ(p.reacts[0].k, "Ab");
  EXPECT_EQ(p.reacts[1].k, "ab");
  EXPECT_EQ(p.reacts[2].k, "zz");
}

TEST(Records, DeeplySharedPostsAreCutOff) {
  // A chain of 50 shares: only the first few levels are kept, and writing it does not recurse
  // without end.
  std::string text = R"({"id":"leaf"})";
  // Each round puts the text so far inside a new post, so the leaf is innermost, p0 wraps it and
  // p49 is the outermost.
  for (int i = 0; i < 50; ++i) text = R"({"id":"p)" + std::to_string(i) + R"(","shared":)" + text + "}";
  xPost p = xPost::fromJSON(parse(text));
  int depth = 0;
  // Follows the first shared entry of each post until one has none. The count is of links, so a
  // post with no share gives 0.
  for (const xPost* q = &p; !q->shared.empty(); q = &q->shared.front()) ++depth;
  // Ties the cut-off to the constant, so changing the limit needs no edit here as long as it stays
  // at or below the 50 links built above.
  EXPECT_EQ(depth, xPost::kMaxShareDepth);
  // The top post has no reactions, comments, media or tags, so its only child is the shared post.
  EXPECT_EQ(p.toXML().children.size(), 1u);
}

// Covers both directions for messages: reading and writing must give a fixed text, and reading
// that text again must give the same values.
TEST(Records, MessageJSONRoundTrip) {
  struct {
    // The JSON as received, in whatever key order.
    const char* in;
    // The exact text expected back, with keys in the order id, from, to, text, img, time.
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
    // Compares text rather than json values, because key order and the missing img would otherwise
    // go unnoticed. The time 1700000000001 doesn't fit in 32 bits and must come back as a plain
    // whole number.
    EXPECT_EQ(dumpJSON(m.toJSON()), c.out);
    // Reads the written form once more. In the second case img is no longer there, so a missing
    // key has to read the same as the empty string it started from.
    hubMessage back = hubMessage::fromJSON(parse(dumpJSON(m.toJSON())));
    EXPECT_EQ(back.id, m.id);
    EXPECT_EQ(back.img, m.img);
    EXPECT_EQ(back.time, m.time);
  }
}

}  // namespace
}  // namespace tl
