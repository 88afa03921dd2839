#include "platform/user_dirs.h"

#include <algorithm>
#include <string>

namespace tl::platform {

std::filesystem::path userDirFromConfig(std::string_view text, std::string_view name,
                                        const std::filesystem::path& home) {
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  std::filesystem::path found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    std::string_view v = line.substr(key.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    // The file's own form: "$HOME/<folder>" or an absolute path, with \ escaping a quote, a $,
    // a backquote or itself.
    const bool underHome = v == "$HOME" || v.starts_with("$HOME/");
    if (underHome) v.remove_prefix(std::min<size_t>(v.size(), 6));
    std::string path;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      path += v[i];
    }
    std::filesystem::path dir;
    if (underHome && !path.empty() && !home.empty()) dir = home / path;
    else if (!underHome && path.starts_with("/")) dir = path;
    // "$HOME" alone: the home folder itself, no folder of its own.
    found = dir.lexically_normal();  // the last line for a name wins, as when the shell reads it
  }
  return found;
}

}  // namespace tl::platform
