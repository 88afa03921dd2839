#include "social/dealer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

#include "core/files.h"
#include "core/numfmt.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/xml.h"
#include "hub/identity.h"
#include "hub/picture_cache.h"
#include "hub/record_form.h"
#include "hub/uploads.h"
#include "social/social.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kDealerKinds = {"listingPost",   "listingBuy", "listingUnbuy",
                                                          "listingCancel", "dealerAck",  "botStock"};

bool fromHost(const Request& req) { return isHostKey(req.get("as")); }

// A price: a decimal integer, else a decimal number cut to whole units; nullopt when neither
// reads.
std::optional<int64_t> readPrice(std::string_view s) {
  int64_t i = 0;
  if (parseInt(s, i)) return i;
  double d = 0;
  if (!parseFloat(s, d) || !std::isfinite(d)) return std::nullopt;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(std::trunc(d));
}

// The answer of a dealer call, which must be an object (an empty body reads as an empty one).
Result<json> objectOf(json ans) {
  if (ans.is_null()) return json::object();
  if (!ans.is_object()) return fail(Error(kErrBadAnswer));
  return ans;
}

Error listingPost(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  if (!fromHost(req)) return Error(kErrDealerSell);
  // Each `config` is "<option>=<index>", split at its last "=" (option names may hold one).
  ojson configs = ojson::object();
  for (const std::string& c : req.all("config")) {
    auto eq = c.rfind('=');
    if (eq == std::string::npos || eq == 0) continue;
    configs[c.substr(0, eq)] = parseIntOr0(std::string_view(c).substr(eq + 1));
  }
  auto price = readPrice(req.get("price"));
  if (!price) return Error(kErrBadPrice);
  ojson listing = ojson::object();
  for (const char* k : {"title", "brand", "category", "storeKey", "modName", "note", "location"})
    listing[k] = req.get(k);
  listing["configs"] = std::move(configs);
  for (const char* k : {"hours", "damage", "wear"}) listing[k] = parseFloatOr0(req.get(k));
  listing["price"] = *price;

  // Photos pair with crops by position; one outside the game folder is left out with its crop.
  const auto photos = req.all("photo");
  const auto crops = req.all("crop");
  std::vector<upPic> pics;
  for (size_t i = 0; i < photos.size(); ++i) {
    auto path = gamePicture(ctx.game, photos[i]);
    if (!path) continue;
    pics.push_back(upPic{*path, i < crops.size() ? crops[i] : std::string()});
  }
  std::map<std::string, std::vector<upPic>> files;
  if (!pics.empty()) files["photo"] = std::move(pics);
  auto form = uploadForm({{"listing", dumpJSON(listing)}}, files);
  if (!form) return form.error();
  json ans;
  if (auto err = deps.call(ctx.cfg, "POST", "/api/listings",
                           HubBody::multipart(form->contentType, form->data), &ans))
    return err;
  auto a = objectOf(std::move(ans));
  if (!a) return a.error();
  const json* id = jfind(*a, "id");
  if (id && !id->is_null() && !id->is_string()) return Error(kErrBadAnswer);
  res.add("id", jstrOr(*a, "id"));
  return {};
}

Error listingAction(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  if (!fromHost(req)) return Error(kErrDealerUse);
  std::string path = "/api/listings/" + asciiLower(std::string_view(req.kind).substr(7));
  json ans;
  if (auto err = deps.call(ctx.cfg, "POST", path, HubBody::fromJSON(json{{"id", req.get("id")}}), &ans))
    return err;
  auto a = objectOf(std::move(ans));
  if (!a) return a.error();
  xListing l = xListing::fromJSON(*a);
  if (l.id.empty()) return {};
  prep(l, ctx.cfg, idFolder(ctx.game, "host"), deps.decodes, deps.pictures);
  for (const xCfg& c : l.configs) res.add("config", c.name + "=" + formatInt(c.index));
  res.add("storeKey", l.storeKey);
  res.add("price", formatInt(l.price));
  res.add("hours", formatNumber(l.hours));
  res.add("damage", formatNumber(l.damage));
  res.add("wear", formatNumber(l.wear));
  res.add("title", l.title);
  return {};
}

Error dealerAck(const HubDeps& deps, const RequestContext& ctx, const Request& req) {
  if (!fromHost(req)) return {};  // other players have nothing to acknowledge
  json ids = nullptr;
  for (const std::string& id : req.all("id")) ids.push_back(id);
  return deps.call(ctx.cfg, "POST", "/api/listings/ack", HubBody::fromJSON(json{{"ids", std::move(ids)}}));
}

Error botStock(const HubDeps& deps, const RequestContext& ctx, const Request& req) {
  json items = nullptr;
  for (const std::string& item : req.all("item")) {
    auto parts = splitText(item, '|');
    if (parts.size() != 5) continue;
    auto price = readPrice(parts[3]);
    if (!price) continue;
    items.push_back(json{
        {"key", parts[0]}, {"name", parts[1]}, {"brand", parts[2]}, {"price", *price}, {"cat", parts[4]}});
  }
  return deps.call(ctx.cfg, "POST", "/api/bots/stock", HubBody::fromJSON(json{{"items", std::move(items)}}));
}

}  // namespace

void prep(xListing& l, const Config& c, const fs::path& dir, DecodeSlots* decodes, PictureIndex* index) {
  l.configs.clear();
  for (const auto& [name, index] : l.configsMap) l.configs.push_back(xCfg{name, index});  // the map is sorted
  l.files.clear();
  for (const std::string& stem : l.photos)
    if (auto f = hubPicture(c, dir, "dealer", stem, decodes, index)) l.files.push_back(*f);
}

Error dealerSync(const HubDeps& deps, const Config& c, const fs::path& dir) {
  json raw;
  if (auto err = deps.call(c, "GET", "/api/listings", {}, &raw)) return err;
  auto listed = objectOf(std::move(raw));
  if (!listed) return listed.error();
  json pendingRaw;
  if (auto err =
          deps.call(c, "POST", "/api/listings/pending", HubBody::fromJSON(json::object()), &pendingRaw))
    return err;
  auto pending = objectOf(std::move(pendingRaw));
  if (!pending) return pending.error();

  // Old photos go first, so that none the document is about to name is deleted after it.
  cleanFolder(dir / "dealer", kDealerPhotosKept, deps.clock);
  XmlElement doc("dealer");
  doc.attr("time", unixMillis(deps.clock.wallNow()));
  const std::array<std::pair<const json*, const char*>, 3> lists = {
      {{&*listed, "listings"}, {&*pending, "payouts"}, {&*pending, "returns"}}};
  for (const auto& [from, name] : lists) {
    auto all = recordsFromJSON<xListing>(*from, name);
    for (xListing& l : all) prep(l, c, dir, deps.decodes, deps.pictures);
    doc.add(recordsToXML(name, all));
  }
  if (auto err = makeDirs(dir)) return err;
  return writeXMLFile(dir / "dealer.xml", doc, WriteKind::Replaced);
}

bool dealerKind(std::string_view kind) {
  return std::find(kDealerKinds.begin(), kDealerKinds.end(), kind) != kDealerKinds.end();
}

Error handleDealer(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  if (req.kind == "listingPost") return listingPost(deps, ctx, req, res);
  if (req.kind == "listingBuy" || req.kind == "listingUnbuy" || req.kind == "listingCancel")
    return listingAction(deps, ctx, req, res);
  if (req.kind == "dealerAck") return dealerAck(deps, ctx, req);
  if (req.kind == "botStock") return botStock(deps, ctx, req);
  return errUnknown(req.kind);
}

void registerDealerRequests(RequestTable& table, const HubDeps& deps) {
  table.addHubLink({dealerKind, [&deps](const RequestContext& ctx, const Request& req, Response& res) {
                      return handleDealer(deps, ctx, req, res);
                    }});
}

}  // namespace tl
