// Feeds arbitrary hub answers to the phone apps' readers: the picture chat's sync document, the
// book club's, the app store's and the mod store's flat fields. Whatever the shape of the JSON,
// reading, flattening and rendering must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/blinkly.h"
#include "apps/books.h"
#include "core/json.h"
#include "core/xml.h"
#include "store/appstore.h"
#include "store/modstore.h"

namespace {

void readAll(const tl::json& j) {
  (void)tl::renderXML(tl::blXDoc::fromJSON(j).toXML());
  if (!j.is_object()) return;
  tl::Response res;
  tl::bkBookFields(j, res);
  tl::bkPostsFields(j, res);
  tl::bkChartsFields(j, res);
  tl::storeAppFields(j, res);
  tl::storeChartsFields(j, res);
  tl::storeNotifyFields(j, res);
  tl::msCatalogFields(j, res, [](const std::string& id, const std::string& f) { return id + f; });
  (void)res.toXML();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = tl::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  readAll(*j);
  if (j->is_array())
    for (const tl::json& e : *j) readAll(e);
  return 0;
}
