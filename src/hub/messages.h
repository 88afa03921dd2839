// The direct-message store of each identity: in memory in its sync record, on disk in the
// settings folder (messages.json for the host, messages_<key>.json for another player).
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/image.h"
#include "hub/picture_cache.h"
#include "hub/records.h"

#include "hub/runs.h"

namespace tl {

struct IdRun;

inline constexpr size_t kStoredMessages = 2000;

// The store's path in the settings folder dir; empty for a key outside the player-key pattern
// (no file is named by it) and without a folder.
std::filesystem::path messagesFile(const std::filesystem::path& dir, const std::string& key);
// Fills r.msgs and r.lastMsg from r.store; a missing or unreadable file changes nothing. An
// unreadable one is renamed to <name>.bad so that no save destroys it (when that fails too, r is
// marked to keep it). Reads the disk without r.mu and takes it to fill r.
void loadMessages(IdRun& r) TL_EXCLUDES(r.mu);
// Writes the newest 2000 messages, oldest first, owner-only. Takes r.saveMu and r.mu itself, so
// saves of one identity never overtake each other; failures are ignored.
void saveMessages(IdRun& r) TL_EXCLUDES(r.mu, r.saveMu);
// The store now belongs to another account: empties it, raises r.msgGen and saves the empty store
// at once, so neither a restart nor a sync that began with the old account brings its messages back.
void resetMessages(IdRun& r) TL_EXCLUDES(r.mu, r.saveMu);
// Messages sorted by time, oldest first (ties by id).
void sortMessages(std::vector<hubMessage>& v);

}  // namespace tl

namespace tl {

struct Picker;

// Fills the picture fields of x (made from m): pic = "1" when m has a picture and, when the
// picker fetches pictures and the id is 12 hex digits, file = the local copy.
void msgPhotoFile(const Picker& pk, const hubMessage& m, xMsg& x);
// The largest message picture fetched.
inline constexpr int64_t kMsgPictureMaxBytes = 12ll << 20;
// The local copy of a message picture (msgpics/<id>_<w>x<h>.png), fetched once.
// Refused over kStoredPicturePixels; the decode waits for a turn of `decodes` (when given), and
// the cached copy and refusals are looked up through `index` (when given).
Result<std::string> msgPicture(const Config& c, const std::filesystem::path& dir, const std::string& id,
                               DecodeSlots* decodes = nullptr, PictureIndex* index = nullptr);

}  // namespace tl
