#include "hub/sync_pictures.h"

#include "hub/picture_cache.h"

namespace tl {

void resolvePost(const PictureSource& src, xPost& x) {
  x.avFile = src.picture("avatars", x.avatar);
  x.file = src.picture("gram", x.image);
  if (!x.pageAv.empty()) x.pageAvF = src.picture("avatars", x.pageAv);
  for (auto& m : x.media) {
    if (!m.ready || !isPictureStem(m.stem)) continue;
    m.file = src.picture("gram", m.stem);
    if (m.isVideo()) m.video = src.video(m.stem);
  }
  x.sortReacts();
  for (auto& s : x.shared) resolvePost(src, s);
}

void resolveFeeds(const PictureSource& src, FeedLists& feeds) {
  for (auto* list : feeds.all())
    for (auto& p : *list) resolvePost(src, p);
}

void resolveAnswer(const PictureSource& src, SyncAnswer& a) {
  a.me.player.avFile = src.picture("avatars", a.me.player.avatar);
  a.me.coverFile = src.picture("covers", a.me.cover);
  for (auto* list : {&a.pokes, &a.friends, &a.incoming, &a.outgoing})
    for (auto& p : *list) p.avFile = src.picture("avatars", p.avatar);
  for (auto& p : a.pages) p.avFile = src.picture("avatars", p.avatar);
  for (auto& n : a.notifications) n.avFile = src.picture("avatars", n.avatar);
  for (auto& s : a.stories) {
    s.avFile = src.picture("avatars", s.avatar);
    s.file = src.picture("stories", s.image);
  }
}

void resolveMessages(const PictureSource& src, std::vector<xMsg>& msgs) {
  for (auto& x : msgs)
    if (!x.pic.empty()) x.file = src.messagePicture(x.id);
}

}  // namespace tl
