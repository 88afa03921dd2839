// The control panel served in-process on a free loopback port, and a raw HTTP/1.1 client that
// can send any Host, Origin or method the guards must judge.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tl::test {

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  std::string header(const std::string& lowerName) const;
};

// Sends one request on a fresh connection ("Connection: close") and reads the whole answer.
// hostHeader "-" leaves the Host header out.
RawReply rawRequest(int port, const std::string& method, const std::string& target, const std::string& hostHeader,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {});

// Starts the panel once for the test binary; every test gets fresh settings, log and wakes, a
// settings folder of its own (APPDATA) and hooks reset to record what they were asked.
class PanelHarness {
 public:
  PanelHarness();
  ~PanelHarness();
  int port() const;
  std::string host() const;  // "127.0.0.1:<port>"
  RawReply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {});
  RawReply post(const std::string& target, const std::string& body = {},
                const std::vector<std::pair<std::string, std::string>>& headers = {});
  const TempDir& appData() const { return appData_; }

 private:
  TempDir appData_;
  EnvGuard env_;
};

}  // namespace tl::test
