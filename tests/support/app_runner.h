// Runs the real program (build/tillvalelink) as a child process for end-to-end tests, inside a
// private temporary world: its own APPDATA (settings folder and log), HOME (holding the game's
// user folder with modSettings), a free loopback listen address, and outside-service addresses
// that point at a fake server or at a closed port. Tests play the mod's side through the link
// folder (request files in, answer files out) and read documents with pugixml.
//
//   AppRunner app;                         // nothing runs yet
//   app.start();                           // spawns the program and waits for "started"
//   app.writeRequest("r1", "hello", {{"as", "host"}});
//   auto ans = app.waitAnswer("r1");       // inbox/r1.xml, parsed
//
// The child is stopped (SIGTERM, then SIGKILL) when the runner is destroyed.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "support/temp_dir.h"

namespace tl::test {

using namespace std::chrono_literals;

struct AppOptions {
  // Settings merged (key by key) over the runner's safe defaults and written as config.json
  // before start. The defaults point every outside address at a closed loopback port
  // ("hubURL" and "feeds"), so nothing leaves the machine unless a test says so.
  nlohmann::json config = nlohmann::json::object();
  // Write no config.json at all (the program then starts from its built-in defaults, which
  // name real outside servers: use only when the test needs exactly that).
  bool noConfig = false;
  // Extra or replaced environment variables of the child (e.g. TILLVALELINK_NWS = fake.url()).
  // The runner sets every TILLVALELINK_* service address to http://127.0.0.1:1 unless given here.
  std::map<std::string, std::string> env;
  // Listen address "127.0.0.1:port"; empty picks a free loopback port.
  std::string addr;
  // Arguments after the program name; "--background" keeps the browser closed.
  std::vector<std::string> args{"--background"};
  // The game's user folder, relative to HOME; empty = Documents/My Games/FarmingSimulator2025.
  std::filesystem::path gameFolder;
  // Create <game folder>/modSettings before start.
  bool makeGameFolder = true;
  // Program to run; empty = $TL_BINARY when set, else the build's tillvalelink.
  std::string binary;
};

// One answer file, parsed.
struct Answer {
  std::string id, kind, error;
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> fields;  // `f` elements in order
  std::string raw;                                           // the file as read
  // First value of the field (nullopt when absent).
  std::optional<std::string> field(const std::string& name) const;
};

// A parsed XML document (shared so it can be returned by value).
using XmlDoc = std::shared_ptr<pugi::xml_document>;

class AppRunner {
 public:
  explicit AppRunner(AppOptions opts = {});
  ~AppRunner();
  AppRunner(const AppRunner&) = delete;
  AppRunner& operator=(const AppRunner&) = delete;

  // Writes config.json, spawns the program and (when waitStarted) waits until its log holds the
  // start-up line. False when the program could not be spawned or did not start in time.
  bool start(bool waitStarted = true, std::chrono::milliseconds deadline = 30s);
  // SIGTERM, up to 5 s of grace, then SIGKILL. Safe to call twice.
  void stop();
  bool running();
  // The options of the next start (e.g. noConfig, to restart on the settings the program saved).
  AppOptions& options() { return opts_; }
  // Waits for the child to exit on its own; its exit status (or -1 when killed by a signal),
  // nullopt when it still runs after the deadline.
  std::optional<int> waitExit(std::chrono::milliseconds deadline = 20s);
  pid_t pid() const { return pid_; }
  // Threads the running program has now (0 when that cannot be read).
  int threadCount() const;

  // The private world.
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const;
  std::filesystem::path appData() const;
  std::filesystem::path configDir() const;  // <APPDATA>/TillvaleLink
  std::filesystem::path configFile() const;
  std::filesystem::path logFile() const;    // <APPDATA>/TillvaleLink/tillvalelink.log
  std::filesystem::path gameFolder() const;  // <HOME>/Documents/My Games/FarmingSimulator2025 or as set
  std::filesystem::path linkFolder() const;  // <game>/modSettings/QZ25_Tillvale_Mod/link
  std::filesystem::path outbox() const;
  std::filesystem::path inbox() const;
  const std::string& addr() const { return addr_; }  // "127.0.0.1:port"
  std::string panelURL() const;                       // "http://127.0.0.1:port"
  // The panel key the program keeps in its settings folder ("" before it made one), and the
  // Authorization header value that carries it, as tools send it.
  std::string panelKey() const;
  std::string panelAuth() const;
  // What the child wrote to its standard output and error streams.
  std::string childOutput() const;

  // The text of a request document as the mod writes it.
  static std::string requestXML(const std::string& id, const std::string& kind,
                                const std::vector<std::pair<std::string, std::string>>& fields = {});
  // Drops a request into the outbox as one finished file (written under a name the bus skips,
  // then renamed to <fileName or id>.xml). Returns the file's path.
  std::filesystem::path writeRequest(const std::string& id, const std::string& kind,
                                     const std::vector<std::pair<std::string, std::string>>& fields = {},
                                     const std::string& fileName = "");
  // Writes any text as outbox/<fileName> in one go (fileName includes its extension).
  std::filesystem::path writeOutboxFile(const std::string& fileName, const std::string& text);
  // Writes text in place in two pieces as a slow writer would: the first `split` bytes, then,
  // after `pause`, the rest (appended to the same file).
  std::filesystem::path writeInPieces(const std::string& fileName, const std::string& text, size_t split,
                                      std::chrono::milliseconds pause);

  // Waits until inbox/<id>.xml exists and parses, then returns it; nullopt after the deadline.
  std::optional<Answer> waitAnswer(const std::string& id, std::chrono::milliseconds deadline = 20s);
  // Reads and parses a document of the link folder (relative path) or any absolute path.
  XmlDoc readXML(const std::filesystem::path& relOrAbs) const;
  // Waits until the document exists, parses, and satisfies pred (when given).
  XmlDoc waitXML(const std::filesystem::path& relOrAbs, std::chrono::milliseconds deadline = 20s,
                 const std::function<bool(const pugi::xml_document&)>& pred = {}) const;

  std::string logText() const;
  // Waits until the log file contains the text.
  bool waitLog(const std::string& part, std::chrono::milliseconds deadline = 20s) const;

 private:
  AppOptions opts_;
  TempDir tmp_;
  std::string addr_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  bool reap(bool block);
};

// Polls cond every 50 ms until it holds or the deadline passes; returns its last value.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 20s);
// A loopback port that was free a moment ago.
int freeLoopbackPort();
// The whole document parsed from text (nullptr when it does not parse).
XmlDoc parseXMLText(const std::string& text);

}  // namespace tl::test
