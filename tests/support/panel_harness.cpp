#include "support/panel_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "core/env.h"
#include "core/state.h"
#include "core/text.h"
#include "hub/status.h"
#include "link/bus.h"
#include "panel/api.h"
#include "panel/server.h"
#include "support/raw_socket.h"

namespace tl::test {


std::string RawReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

RawReply rawRequest(int port, const std::string& method, const std::string& target, const std::string& hostHeader,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  RawReply r;
  int fd = connectTo(port);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (hostHeader != "-") req += "Host: " + hostHeader + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  // A refusal can come before the whole body was taken (the server then closes): read it anyway.
  (void)sendAll(fd, req);
  std::string in = readAll(fd);
  ::close(fd);
  auto headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  auto lines = splitText(in.substr(0, headEnd), '\n');
  if (lines.empty()) return r;
  if (lines[0].size() >= 12) r.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace(asciiLower(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  r.body = in.substr(headEnd + 4);
  return r;
}

PanelHarness::PanelHarness() {
  Services sv;
  sv.archiveBase = sv.claudeBase = sv.openaiBase = sv.nwsBase = "http://127.0.0.1:1";
  sv.radarBase = "http://127.0.0.1:1/";
  prog_ = std::make_unique<Program>(sv, foldersUnder(world_.path()));
  {
    Lock l(state().mu);
    state().cfg = defaultConfig();
  }
  deps_ = std::make_unique<PanelDeps>(PanelDeps{prog_->state(), prog_->live(), prog_->hub(), prog_->bus(), prog_->services(),
                                                prog_->clock(), actions_, signin_, &prog_->voiceDeps()});
  auto l = openListener("127.0.0.1:0");
  if (!l) std::abort();
  srv_ = *l;
  setPanelKey(*srv_, kKey);
  th_ = std::thread([this] { (void)serve(*srv_, *deps_); });
  while (!serving(*srv_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PanelHarness::~PanelHarness() {
  stopServing(*srv_);
  th_.join();
}

int PanelHarness::port() const { return listenPort(*srv_); }
std::string PanelHarness::host() const { return "127.0.0.1:" + std::to_string(port()); }

namespace {

std::vector<std::pair<std::string, std::string>> withKey(std::vector<std::pair<std::string, std::string>> headers) {
  for (const auto& [k, v] : headers)
    if (asciiLower(k) == "authorization") return headers;
  headers.push_back(PanelHarness::auth());
  return headers;
}

}  // namespace

RawReply PanelHarness::get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers) {
  return rawRequest(port(), "GET", target, host(), withKey(headers));
}

RawReply PanelHarness::post(const std::string& target, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  return rawRequest(port(), "POST", target, host(), withKey(headers), body);
}

}  // namespace tl::test
