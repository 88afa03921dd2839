// The online dealer: a used-vehicle market between hub players that only the host uses.
// Keeps dealer.xml current and serves the phone's dealer kinds and the shop-stock report.
#pragma once
#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/config.h"
#include "base/error.h"
#include "hub/deps.h"
#include "request/table.h"
#include "social/listings.h"

namespace tl {

inline constexpr const char* kErrDealerSell = "only the host can sell on the online dealer";
inline constexpr const char* kErrDealerUse = "only the host can use the online dealer";
inline constexpr const char* kErrBadPrice = "the price isn't a number";
// Listing photos older than this are deleted from the "dealer" folder.
inline constexpr std::chrono::hours kDealerPhotosKept{24 * 14};

// Turns the listing's configuration map into its sorted list and fetches its photos into
// dir/dealer, keeping the files that arrived.
void prep(xListing& l, const Config& c, const std::filesystem::path& dir, DecodeSlots* decodes = nullptr,
          PictureIndex* index = nullptr);
// The dealer refresh of the host: listings, payouts and returns into dir/dealer.xml.
Error dealerSync(const HubDeps& deps, const Config& c, const std::filesystem::path& dir);
// Whether the kind is one of the dealer's.
bool dealerKind(std::string_view kind);
// Serves one dealer kind with the asking identity's settings.
Error handleDealer(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res);

// Joins the dealer kinds to the hub chain. deps must outlive the table.
void registerDealerRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
