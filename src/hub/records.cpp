/*
 * Converts the hub's JSON answers into records and the records into XML elements. A reader starts
 * from a default record and returns it unchanged when the JSON is not an object, so bad input
 * gives an empty record and not an error. Local picture files and the muted minutes are not taken
 * from the JSON; they must be filled in between reading and writing, because the writers only put
 * out what the fields hold. Larger records build on smaller ones: a post reads its comments,
 * media, tags and shared post through their own readers, and its element nests theirs.
 */
#include "hub/records.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace tl {

namespace {

// Short readers for the parsers below. They pass no fallback of their own, so a missing member
// gets whatever default the jstrOr family has.
std::string S(const json& j, std::string_view k) { return jstrOr(j, k); }
int64_t I(const json& j, std::string_view k) { return jintOr(j, k); }
double F(const json& j, std::string_view k) { return jnumOr(j, k); }
bool B(const json& j, std::string_view k) { return jboolOr(j, k); }

// A JSON number as an integer (fractions dropped, out-of-range values clamped); nullopt for any
// other value.
std::optional<int64_t> asInt(const json& v) {
  // JSON integers come in signed and unsigned form. Clamping while still unsigned keeps a value
  // above INT64_MAX from turning negative in the cast: 18446744073709551615 gives INT64_MAX.
  if (v.is_number_integer()) return v.is_number_unsigned() ? int64_t(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                                           : v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  // NaN is the one value unequal to itself. It has to leave here, since it would pass by both
  // range tests below and converting it to an integer is undefined.
  if (d != d) return 0;
  // Converting a double outside the range of int64_t is undefined, so the limits sit a little
  // inside it (2^63 is about 9.223e18). A value such as 9.21e18 therefore also gives INT64_MAX. In
  // between, the cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(d);
}

// Attributes that are left out when their value is zero or false.
void intIf(XmlElement& e, std::string_view k, int64_t v) {
  // Only zero is left out; a negative value is written.
  if (v != 0) e.attrInt(k, v);
}
void floatIf(XmlElement& e, std::string_view k, double v) {
  // Negative zero equals zero and is left out too, while NaN differs from zero and would be
  // written.
  if (v != 0) e.attr(k, v);
}
void boolIf(XmlElement& e, std::string_view k, bool v) {
  if (v) e.attr(k, true);
}

}  // namespace

// ---- players ----

xPlayer xPlayer::fromJSON(const json& j) {
  xPlayer p;
  if (!j.is_object()) return p;
  p.id = S(j, "id");
  p.name = S(j, "name");
  p.farm = S(j, "farm");
  p.code = S(j, "code");
  p.avatar = S(j, "avatar");
  p.money = F(j, "money");
  p.hectares = F(j, "hectares");
  p.munchie = I(j, "munchie");
  p.map = S(j, "map");
  p.posts = I(j, "posts");
  p.online = B(j, "online");
  p.ai = B(j, "ai");
  return p;
}

// Adds to an element the caller has made, which lets xMe put the player's attributes first on its
// own element and append more after them. The avatar attribute is filled from avFile; the stem in
// avatar is not written.
void xPlayer::writeAttrs(XmlElement& e) const {
  e.attr("id", id).attr("name", name).attr("farm", farm);
  e.attrIf("code", code);
  e.attrIf("avatar", avFile);
  e.attr("money", money).attr("hectares", hectares).attrInt("munchie", munchie);
  e.attr("map", map).attrInt("posts", posts).attr("online", online);
  boolIf(e, "ai", ai);
}

XmlElement xPlayer::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeAttrs(e);
  return e;
}

// Takes the whole sync answer and not just its "me" member: the player comes from "me", while the
// mute, bio, cover and follow counts are read from the level above. Without a "me" the player
// stays at its defaults and the rest is still read. mutedMins is not set here.
xMe xMe::fromSync(const json& resp) {
  xMe m;
  if (!resp.is_object()) return m;
  if (const json* p = jfind(resp, "me")) m.player = xPlayer::fromJSON(*p);
  m.mod = S(resp, "mod");
  m.mutedUntil = I(resp, "mutedUntil");
  m.bio = S(resp, "bio");
  m.cover = S(resp, "cover");
  m.followers = I(resp, "followers");
  m.following = I(resp, "following");
  return m;
}

// Whole minutes left plus one, so that a running mute does not show as 0: 30,000 ms left gives 0 +
// 1 = 1, and 90,000 ms gives 1 + 1 = 2. A mute that ends exactly at nowMs counts as over and gives
// 0. Call it before toXML, which writes the stored result.
void xMe::setMutedMins(int64_t nowMs) {
  mutedMins = mutedUntil > nowMs ? (mutedUntil - nowMs) / 60000 + 1 : 0;
}

XmlElement xMe::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  player.writeAttrs(e);
  e.attrIf("mod", mod);
  // The two are left out independently: once a mute has run out, mutedUntil is still written while
  // a freshly computed mutedMins of 0 is not.
  intIf(e, "mutedUntil", mutedUntil);
  intIf(e, "mutedMins", mutedMins);
  e.attr("bio", bio);
  e.attrIf("cover", coverFile);
  e.attrInt("followers", followers).attrInt("following", following);
  return e;
}

xFeatures xFeatures::fromJSON(const json& j) {
  xFeatures f;
  if (!j.is_object()) return f;
  f.gram = B(j, "gram");
  f.book = B(j, "book");
  f.stories = B(j, "stories");
  f.messages = B(j, "messages");
  f.calls = B(j, "calls");
  f.boards = B(j, "boards");
  f.games = B(j, "games");
  f.dealer = B(j, "dealer");
  f.ai = B(j, "ai");
  return f;
}

XmlElement xFeatures::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  // False flags are written too, unlike those that go through boolIf, so the element has the same
  // attributes whichever features are on.
  e.attr("gram", gram).attr("book", book).attr("stories", stories).attr("messages", messages);
  e.attr("calls", calls).attr("boards", boards).attr("games", games).attr("dealer", dealer).attr("ai", ai);
  return e;
}

// ---- posts ----

XmlElement xReact::toXML() const {
  XmlElement e("react");
  e.attr("k", k).attrInt("n", n);
  return e;
}

xTag xTag::fromJSON(const json& j) {
  xTag t;
  if (!j.is_object()) return t;
  t.id = S(j, "id");
  t.name = S(j, "name");
  return t;
}

XmlElement xTag::toXML() const {
  XmlElement e("tag");
  e.attr("id", id).attr("name", name);
  return e;
}

xComment xComment::fromJSON(const json& j) {
  xComment c;
  if (!j.is_object()) return c;
  c.id = S(j, "id");
  c.author = S(j, "author");
  c.name = S(j, "name");
  c.text = S(j, "text");
  c.time = I(j, "time");
  c.mine = B(j, "mine");
  return c;
}

XmlElement xComment::toXML() const {
  XmlElement e("comment");
  e.attr("id", id).attr("author", author).attr("name", name).attr("text", text);
  e.attrInt("time", time).attr("mine", mine);
  return e;
}

xMedia xMedia::fromJSON(const json& j) {
  xMedia m;
  if (!j.is_object()) return m;
  m.kind = S(j, "kind");
  m.stem = S(j, "stem");
  m.w = I(j, "w");
  m.h = I(j, "h");
  m.dur = F(j, "dur");
  m.ready = B(j, "ready");
  return m;
}

// The stem is not written. An empty file still gets its attribute, whereas an empty video or a dur
// of 0 leaves its attribute out.
XmlElement xMedia::toXML() const {
  XmlElement e("m");
  e.attr("kind", kind).attr("file", file);
  e.attrIf("video", video);
  e.attrInt("w", w).attrInt("h", h);
  floatIf(e, "dur", dur);
  e.attr("ready", ready);
  return e;
}

// Depth 0 marks the outermost post, from which the share chain is counted.
xPost xPost::fromJSON(const json& j) { return fromJSONDepth(j, 0); }

// Reads one post and, by calling itself, the post it shares. A shared post is read only while
// depth is below kMaxShareDepth, so at most kMaxShareDepth posts can hang in a chain under the
// outermost one. The next is dropped without an error, and the last one kept simply has an empty
// shared list.
xPost xPost::fromJSONDepth(const json& j, int depth) {
  xPost p;
  if (!j.is_object()) return p;
  p.id = S(j, "id");
  p.kind = S(j, "kind");
  p.author = S(j, "author");
  p.name = S(j, "name");
  p.farm = S(j, "farm");
  p.avatar = S(j, "avatar");
  p.caption = S(j, "caption");
  p.image = S(j, "image");
  p.time = I(j, "time");
  p.likes = I(j, "likes");
  p.liked = B(j, "liked");
  p.myReact = S(j, "myReact");
  p.audience = S(j, "audience");
  p.mine = B(j, "mine");
  if (const json* r = jfind(j, "reactions"); r && r->is_object()) {
    // A count that is not a number is skipped and the others are kept: {"a": 3, "b": "x"} leaves
    // only a with 3.
    for (const auto& [k, v] : r->items())
      if (auto n = asInt(v)) p.reactions[k] = *n;
  }
  // Has to follow the loop above, because toXML writes reacts and not the reactions map.
  p.sortReacts();
  p.comments = recordsFromJSON<xComment>(j, "comments");
  // A shared post is a whole post; its own share chain is cut off past a fixed depth so that a
  // hostile answer cannot nest posts until the stack runs out.
  if (const json* s = jfind(j, "shared"); s && s->is_object() && depth < kMaxShareDepth)
    p.shared.push_back(fromJSONDepth(*s, depth + 1));
  p.media = recordsFromJSON<xMedia>(j, "media");
  p.pending = B(j, "pending");
  p.game = S(j, "game");
  p.gameName = S(j, "gameName");
  p.group = S(j, "group");
  p.groupName = S(j, "groupName");
  p.page = S(j, "page");
  p.pageName = S(j, "pageName");
  // Holds the stem; the XML attribute pageAvatar is written from pageAvF instead.
  p.pageAv = S(j, "pageAvatar");
  p.credit = S(j, "credit");
  p.creditURL = S(j, "creditUrl");
  p.clip = B(j, "clip");
  p.reel = B(j, "reel");
  p.feeling = S(j, "feeling");
  p.place = S(j, "place");
  p.tags = recordsFromJSON<xTag>(j, "tags");
  return p;
}

// Rebuilds reacts, the list that toXML writes, from the reactions map. Call it again after any
// change to reactions, or the XML keeps the old counts. Clearing first means repeated calls do not
// pile up entries.
void xPost::sortReacts() {
  // std::map keeps its keys in byte order already.
  reacts.clear();
  reacts.reserve(reactions.size());
  for (const auto& [k, n] : reactions) reacts.push_back({k, n});
}

// Children follow the attributes in a fixed order: reactions, comments, the shared post, media,
// tags. The writer recurses through shared without a limit of its own and relies on the one
// fromJSONDepth applied when the post was read.
XmlElement xPost::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("kind", kind).attr("author", author).attr("name", name).attr("farm", farm);
  e.attrIf("avatar", avFile);
  // Both the hub's image value and the local file are written here, even when empty. The avatars
  // of the author and the page go out as local files only.
  e.attr("caption", caption).attr("image", image).attr("file", file);
  e.attrInt("time", time).attrInt("likes", likes).attr("liked", liked);
  e.attrIf("myReact", myReact);
  e.attrIf("audience", audience);
  e.attr("mine", mine);
  boolIf(e, "pending", pending);
  e.attrIf("game", game);
  e.attrIf("gameName", gameName);
  e.attrIf("group", group);
  e.attrIf("groupName", groupName);
  e.attrIf("page", page);
  e.attrIf("pageName", pageName);
  e.attrIf("pageAvatar", pageAvF);
  e.attrIf("credit", credit);
  e.attrIf("creditUrl", creditURL);
  boolIf(e, "clip", clip);
  boolIf(e, "reel", reel);
  e.attrIf("feeling", feeling);
  e.attrIf("place", place);
  for (const xReact& r : reacts) e.add(r.toXML());
  for (const xComment& c : comments) e.add(c.toXML());
  // The reader puts at most one post into shared, so the front is all there is. It is written in
  // the same form as its parent, only under another tag.
  if (!shared.empty()) e.add(shared.front().toXML("shared"));
  for (const xMedia& m : media) e.add(m.toXML());
  for (const xTag& t : tags) e.add(t.toXML());
  return e;
}

// ---- stories, notifications, profiles ----

xStory xStory::fromJSON(const json& j) {
  xStory s;
  if (!j.is_object()) return s;
  s.id = S(j, "id");
  s.author = S(j, "author");
  s.name = S(j, "name");
  s.avatar = S(j, "avatar");
  s.image = S(j, "image");
  s.text = S(j, "text");
  s.time = I(j, "time");
  s.seen = B(j, "seen");
  s.views = I(j, "views");
  s.mine = B(j, "mine");
  s.song = S(j, "song");
  s.studio = B(j, "studio");
  return s;
}

XmlElement xStory::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("author", author).attr("name", name);
  e.attrIf("avatar", avFile);
  // The file attribute is written even when empty, unlike the avatar above it. The stem in image
  // is not put out.
  e.attr("file", file).attr("text", text).attrInt("time", time).attr("seen", seen);
  e.attrInt("views", views).attr("mine", mine);
  e.attrIf("song", song);
  boolIf(e, "studio", studio);
  return e;
}

xNotif xNotif::fromJSON(const json& j) {
  xNotif n;
  if (!j.is_object()) return n;
  n.id = S(j, "id");
  n.kind = S(j, "kind");
  n.from = S(j, "from");
  n.name = S(j, "name");
  n.avatar = S(j, "avatar");
  n.post = S(j, "post");
  n.text = S(j, "text");
  n.time = I(j, "time");
  n.read = B(j, "read");
  return n;
}

XmlElement xNotif::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("kind", kind).attr("from", from).attr("name", name);
  e.attrIf("avatar", avFile);
  e.attrIf("post", post);
  e.attrIf("text", text);
  e.attrInt("time", time).attr("read", read);
  return e;
}

xAbout xAbout::fromJSON(const json& j) {
  xAbout a;
  if (!j.is_object()) return a;
  a.rel = S(j, "rel");
  a.relWith = S(j, "relWith");
  a.relWithName = S(j, "relWithName");
  a.age = I(j, "age");
  a.location = S(j, "location");
  a.hometown = S(j, "hometown");
  a.work = S(j, "work");
  a.song = S(j, "song");
  // Anything but an array counts as no traits, and entries that are not strings are skipped. The
  // order and any duplicates stay as sent.
  if (const json* t = jfind(j, "traits"); t && t->is_array())
    for (const json& v : *t)
      if (v.is_string()) a.traits.push_back(v.get<std::string>());
  return a;
}

XmlElement xAbout::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attrIf("rel", rel);
  e.attrIf("relWith", relWith);
  e.attrIf("relWithName", relWithName);
  intIf(e, "age", age);
  e.attrIf("location", location);
  e.attrIf("hometown", hometown);
  e.attrIf("work", work);
  e.attrIf("song", song);
  // Traits are child elements with the value as their text, because an XML element cannot carry
  // the same attribute name twice.
  for (const std::string& t : traits) e.add("trait").text = t;
  return e;
}

xGroup xGroup::fromJSON(const json& j) {
  xGroup g;
  if (!j.is_object()) return g;
  g.id = S(j, "id");
  g.name = S(j, "name");
  g.about = S(j, "about");
  g.cover = S(j, "cover");
  // The word private is reserved in C++, so the field's name differs from the JSON member and the
  // XML attribute.
  g.isPrivate = B(j, "private");
  g.members = I(j, "members");
  g.posts = I(j, "posts");
  g.member = B(j, "member");
  g.admin = B(j, "admin");
  g.owner = B(j, "owner");
  g.requested = B(j, "requested");
  g.requests = I(j, "requests");
  g.ownerName = S(j, "ownerName");
  g.last = I(j, "last");
  return g;
}

void xGroup::writeAttrs(XmlElement& e) const {
  e.attr("id", id).attr("name", name).attr("about", about);
  // Filled from coverFile and not from the stem in cover, so a group whose picture has no local
  // file has no cover attribute.
  e.attrIf("cover", coverFile);
  e.attr("private", isPrivate).attrInt("members", members).attrInt("posts", posts);
  e.attr("member", member).attr("admin", admin).attr("owner", owner).attr("requested", requested);
  e.attrInt("requests", requests).attr("ownerName", ownerName).attrInt("last", last);
}

XmlElement xGroup::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeAttrs(e);
  return e;
}

xPage xPage::fromJSON(const json& j) {
  xPage p;
  if (!j.is_object()) return p;
  p.id = S(j, "id");
  p.name = S(j, "name");
  p.category = S(j, "category");
  p.about = S(j, "about");
  p.avatar = S(j, "avatar");
  p.cover = S(j, "cover");
  p.followers = I(j, "followers");
  p.following = B(j, "following");
  p.admin = B(j, "admin");
  p.owner = B(j, "owner");
  p.ownerName = S(j, "ownerName");
  p.posts = I(j, "posts");
  return p;
}

// Both picture attributes take the local files and vanish when these are empty, while the
// remaining attributes are written whatever their value.
void xPage::writeAttrs(XmlElement& e) const {
  e.attr("id", id).attr("name", name).attr("category", category).attr("about", about);
  e.attrIf("avatar", avFile);
  e.attrIf("cover", coverFile);
  e.attrInt("followers", followers).attr("following", following).attr("admin", admin).attr("owner", owner);
  e.attr("ownerName", ownerName).attrInt("posts", posts);
}

XmlElement xPage::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeAttrs(e);
  return e;
}

// Takes the player's complete element under the given tag and appends admin after its attributes,
// so a change to the player's form changes members as well.
XmlElement xMember::toXML(std::string_view tag) const {
  XmlElement e = player.toXML(tag);
  boolIf(e, "admin", admin);
  return e;
}

// Reads an object that maps game ids to scores: {"b": 7.9, "a": 3} gives a with 3, then b with 7.
// An entry whose score is not a number is dropped, and input that is not an object gives an empty
// list.
std::vector<xGame> xGame::listFromJSON(const json& games) {
  std::vector<xGame> out;
  if (!games.is_object()) return out;
  for (const auto& [k, v] : games.items()) {
    if (auto n = asInt(v)) out.push_back({k, *n});
  }
  // Orders the games by id, so the result does not depend on the order in which the object was
  // walked.
  std::sort(out.begin(), out.end(), [](const xGame& a, const xGame& b) { return a.id < b.id; });
  return out;
}

XmlElement xGame::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attrInt("score", score);
  return e;
}

// ---- boards ----

XmlElement xRow::toXML() const {
  XmlElement e("row");
  e.attrInt("rank", rank).attr("id", id).attr("name", name).attr("farm", farm);
  e.attrIf("avatar", avatar);
  e.attr("value", value).attr("me", me).attr("online", online);
  return e;
}

xBoard xBoard::fromJSON(const json& j) {
  xBoard b;
  if (!j.is_object()) return b;
  b.kind = S(j, "kind");
  b.myRank = I(j, "myRank");
  b.total = I(j, "total");
  if (const json* rows = jfind(j, "rows"); rows && rows->is_array()) {
    for (const json& r : *rows) {
      // An entry that is not an object is dropped, so rows can be shorter than the array sent. One
      // without a player is kept, with its rank and value but no id, name or farm.
      if (!r.is_object()) continue;
      xRow row;
      // The rank is taken as sent and not worked out from the position in the list, so a skipped
      // entry does not shift the others.
      row.rank = I(r, "rank");
      row.value = F(r, "value");
      row.me = B(r, "me");
      if (const json* p = jfind(r, "player"); p && p->is_object()) {
        xPlayer pl = xPlayer::fromJSON(*p);
        row.id = pl.id;
        row.name = pl.name;
        row.farm = pl.farm;
        row.online = pl.online;
      }
      b.rows.push_back(std::move(row));
    }
  }
  return b;
}

XmlElement xBoard::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("kind", kind).attrInt("myRank", myRank).attrInt("total", total);
  for (const xRow& r : rows) e.add(r.toXML());
  return e;
}

// ---- messages and calls ----

hubMessage hubMessage::fromJSON(const json& j) {
  hubMessage m;
  if (!j.is_object()) return m;
  m.id = S(j, "id");
  m.from = S(j, "from");
  m.to = S(j, "to");
  m.text = S(j, "text");
  m.img = S(j, "img");
  m.time = I(j, "time");
  return m;
}

// Writes the member names that fromJSON reads, so a message can be stored and read back. Keep the
// two in step when adding a field. An empty img is left out.
ojson hubMessage::toJSON() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["from"] = from;
  j["to"] = to;
  j["text"] = text;
  if (!img.empty()) j["img"] = img;
  j["time"] = time;
  return j;
}

// Restates a message from the side of myID. For one from "a" to "b", myID "a" gives me = true and
// with = "b", while myID "b" gives me = false and with = "a". A message to oneself counts as sent,
// with one's own id in with. The img value is not carried over and pic and file are not set here,
// so filling them needs the original message.
xMsg xMsg::fromMessage(const hubMessage& m, std::string_view myID) {
  xMsg x;
  x.id = m.id;
  x.me = m.from == myID;
  x.with = x.me ? m.to : m.from;
  x.text = m.text;
  x.time = m.time;
  return x;
}

XmlElement xMsg::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("with", with).attr("me", me).attr("text", text).attrInt("time", time);
  e.attrIf("pic", pic);
  e.attrIf("file", file);
  return e;
}

xCall xCall::fromJSON(const json& j) {
  xCall c;
  if (!j.is_object()) return c;
  c.id = S(j, "id");
  c.with = S(j, "with");
  c.name = S(j, "name");
  c.avatar = S(j, "avatar");
  c.state = S(j, "state");
  c.incoming = B(j, "incoming");
  c.start = I(j, "start");
  c.answer = I(j, "answer");
  return c;
}

XmlElement xCall::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("with", with).attr("name", name);
  e.attrIf("avatar", avFile);
  // Both times are written even when they are 0, so a reader finds the attributes on every call.
  e.attr("state", state).attr("incoming", incoming).attrInt("start", start).attrInt("answer", answer);
  return e;
}

}  // namespace tl
