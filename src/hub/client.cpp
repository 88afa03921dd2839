#include "hub/client.h"

#include "core/text.h"

namespace tl {

std::string hubURL(const Config& c) {
  std::string u = trimSpace(c.hubURL);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

std::string normHub(std::string_view u) {
  std::string s = trimSpace(u);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string hubToken(const Config& c) { return {}; }

Error hubDo(const Config& c, std::string_view method, std::string_view path, const HubBody& body, json* out) {
  return Error("no server set");
}

}  // namespace tl
