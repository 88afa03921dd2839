// Filling the picture files of a sync's records through a resolver: the resolver is the only
// part that reaches the network or the disk, so these steps run on plain records.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "hub/records.h"
#include "hub/sync_answer.h"

namespace tl {

// Where the pictures of one identity's documents come from.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // The local file of picture stem in sub-folder sub, relative to the document's folder; "" for
  // none (no stem, pictures off, or the fetch failed).
  virtual std::string picture(std::string_view sub, std::string_view stem) const = 0;
  // The local file of a post video; "" for none.
  virtual std::string video(std::string_view stem) const = 0;
  // The local copy of a direct message's picture; "" for none.
  virtual std::string messagePicture(std::string_view id) const = 0;
};

// One post: avatar, picture, page avatar (when set), every ready medium with a picture stem (and
// its video), then the reactions sorted by key; the same for the shared post.
void resolvePost(const PictureSource& src, xPost& x);
// Every post of the four feed lists.
void resolveFeeds(const PictureSource& src, FeedLists& feeds);
// The answer's own pictures: my avatar and cover; the avatars of every poke, page, friend,
// incoming and outgoing player and notification; each story's author avatar and picture. The
// feeds are left to resolveFeeds.
void resolveAnswer(const PictureSource& src, SyncAnswer& a);
// The picture file of every shown message that has a picture.
void resolveMessages(const PictureSource& src, std::vector<xMsg>& msgs);

}  // namespace tl
