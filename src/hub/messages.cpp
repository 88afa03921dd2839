#include "hub/messages.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/config.h"
#include "core/files.h"
#include "core/own_files.h"
#include "core/http.h"
#include "core/image.h"
#include "core/png.h"
#include "core/text.h"
#include "core/json.h"
#include "hub/client.h"
#include "hub/identity.h"
#include "hub/picture_cache.h"
#include "hub/runs.h"
#include "hub/sync.h"
#include "platform/files.h"

namespace tl {

std::filesystem::path messagesFile(const std::filesystem::path& dir, const std::string& key) {
  if (dir.empty()) return {};
  if (isHostKey(key)) return dir / "messages.json";
  if (!validPlayerKey(key)) return {};
  return dir / ("messages_" + key + ".json");
}

void sortMessages(std::vector<hubMessage>& v) {
  std::stable_sort(v.begin(), v.end(), [](const hubMessage& a, const hubMessage& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.id < b.id;
  });
}

namespace {

// The messages of a stored file, or nullopt when it is not a JSON array of messages.
std::optional<json> storedMessages(const Result<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = parseJSON(*text);
  if (!j || !j->is_array()) return std::nullopt;
  for (const json& e : *j)
    if (!e.is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

void loadMessages(IdRun& r) {
  // The file is read and parsed without r.mu, so no reader of the record waits on the disk.
  const auto& path = r.store;
  if (path.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return;
  auto text = readFile(path);
  auto j = storedMessages(text);
  if (!j) {
    // A store that cannot be read (damaged, too large, held by another program) would be
    // replaced by the next save: it is put aside as <name>.bad first, and when even that fails
    // this process leaves it alone.
    if (text && trimSpace(*text).empty()) return;
    auto aside = path;
    aside += ".bad";
    if (platform::renamePath(path, aside)) {
      Lock l(r.mu);
      r.keepStore = true;
    }
    return;
  }
  std::vector<hubMessage> read;
  read.reserve(j->size());
  for (const json& e : *j) read.push_back(hubMessage::fromJSON(e));
  Lock l(r.mu);
  for (hubMessage& m : read) {
    r.lastMsg = std::max(r.lastMsg, m.time);
    r.msgs[m.id] = std::move(m);
  }
}

void saveMessages(IdRun& r) {
  // The copy is taken inside the serialised section, so the last write holds the newest store.
  Lock saving(r.saveMu);
  std::vector<hubMessage> all;
  bool keep = false;
  {
    Lock l(r.mu);
    keep = r.keepStore;
    all.reserve(r.msgs.size());
    for (auto& [id, m] : r.msgs) all.push_back(m);
  }
  const auto& path = r.store;
  if (path.empty() || keep) return;
  sortMessages(all);
  size_t from = all.size() > kStoredMessages ? all.size() - kStoredMessages : 0;
  ojson arr = ojson::array();
  for (size_t i = from; i < all.size(); ++i) arr.push_back(all[i].toJSON());
  ignore(makeDirs(path.parent_path()));  // a missing folder fails the write below
  // A failed write keeps the messages in memory; the next new message saves them all again.
  ignore(writeFileAtomic(path, dumpJSON(arr), WriteKind::Durable, kOwnerOnly));
}

void resetMessages(IdRun& r) {
  {
    Lock l(r.mu);
    r.msgs.clear();
    r.lastMsg = 0;
    ++r.msgGen;
  }
  saveMessages(r);
}

}  // namespace tl

namespace tl {

namespace {

bool isMessageID(std::string_view id) {
  if (id.size() != 12) return false;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

}  // namespace

void msgPhotoFile(const Picker& pk, const hubMessage& m, xMsg& x) {
  if (m.img.empty()) return;
  x.pic = "1";
  if (!pk.on || !isMessageID(m.id)) return;
  if (auto f = msgPicture(pk.c, pk.dir, m.id, pk.decodes, pk.index)) x.file = *f;
}

Result<std::string> msgPicture(const Config& c, const std::filesystem::path& dir, const std::string& id,
                               DecodeSlots* decodes, PictureIndex* index) {
  if (!isMessageID(id)) return fail("no picture");
  return idPicture(c, dir, {"msgpics", id, "/api/messages/img?id=" + queryEscape(id), kMsgPictureMaxBytes}, decodes,
                   index);
}

}  // namespace tl
