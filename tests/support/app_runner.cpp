/*
 * Runs a program as a child process with its own folders, environment and loopback address, so
 * tests can drive it from outside. The constructor prepares the folders and address, start()
 * writes the config, forks and execs, and stop() or the destructor ends the child. Requests go to
 * the child as XML files in outbox(), and answers are read back from inbox() by polling. The
 * process methods share pid_ and exitStatus_: reap() is where an ended child is collected, so even
 * asking running() can change both.
 */
#include "support/app_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/xml.h"

extern char** environ;

namespace tl::test {

namespace fs = std::filesystem;

namespace {

// Stands in for the hub, feed and other service addresses, so that a child with default options is
// pointed at loopback and not at real services.
constexpr const char* kClosedPort = "http://127.0.0.1:1";

void writeWhole(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

std::optional<std::string> Answer::field(const std::string& name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

// Polls every 50 ms. The condition is checked once more when the deadline has passed, so a change
// during the last sleep still counts; a deadline of 0 gives up to two checks and no sleep.
// Conditions may have side effects, as reap() does.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(50ms);
  }
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reports. The
// socket is closed before returning so that the child can bind the port itself. Returns 0 if a
// socket call fails.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Whitespace-only text is kept when it is an element's sole content, so a field holding one space
// reads back as a space and not as empty. Returns null if the text does not parse.
XmlDoc parseXMLText(const std::string& text) {
  auto doc = std::make_shared<pugi::xml_document>();
  if (!doc->load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                        pugi::encoding_utf8))
    return nullptr;
  return doc;
}

AppRunner::AppRunner(AppOptions opts) : opts_(std::move(opts)) {
  addr_ = opts_.addr.empty() ? "127.0.0.1:" + std::to_string(freeLoopbackPort()) : opts_.addr;
  fs::create_directories(appData());
  fs::create_directories(home());
  if (opts_.makeGameFolder) fs::create_directories(gameFolder() / "modSettings");
}

AppRunner::~AppRunner() { stop(); }

fs::path AppRunner::home() const { return root() / "home"; }
fs::path AppRunner::appData() const { return root() / "appdata"; }
fs::path AppRunner::configDir() const { return appData() / "TillvaleLink"; }
fs::path AppRunner::configFile() const { return configDir() / "config.json"; }
fs::path AppRunner::logFile() const { return configDir() / "tillvalelink.log"; }
fs::path AppRunner::gameFolder() const {
  return home() / (opts_.gameFolder.empty() ? fs::path("Documents/My Games/FarmingSimulator2025") : opts_.gameFolder);
}
fs::path AppRunner::linkFolder() const { return gameFolder() / "modSettings" / "QZ25_Tillvale_Mod" / "link"; }
fs::path AppRunner::outbox() const { return linkFolder() / "outbox"; }
fs::path AppRunner::inbox() const { return linkFolder() / "inbox"; }
std::string AppRunner::panelURL() const { return "http://" + addr_; }

// Read from disk on each call, so it gives the key as the file holds it now, or an empty string if
// the file can't be opened.
std::string AppRunner::panelKey() const {
  std::ifstream in(configDir() / "panel.key");
  std::string key;
  std::getline(in, key);
  return key;
}

std::string AppRunner::panelAuth() const { return "Bearer " + panelKey(); }
int AppRunner::threadCount() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  // A line such as "Threads:\t7" gives 7: the label is 8 characters long and atoi skips the tab
  // after it.
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// Child output is opened for appending, so this text covers earlier runs in the same root as well
// as the current one.
std::string AppRunner::childOutput() const { return slurp(root() / "child-output.txt"); }

// Returns false if a child is already held, if fork fails, or, when waiting, if the start-up line
// doesn't appear in time or the child has ended. A timeout leaves the child running, to be ended
// by stop().
bool AppRunner::start(bool waitStarted, std::chrono::milliseconds deadline) {
  if (pid_ > 0) return false;
  if (!opts_.noConfig) {
    nlohmann::json cfg = {{"hubURL", kClosedPort}, {"feeds", {std::string(kClosedPort) + "/feed.xml"}}};
    // The options' keys are laid over the defaults one by one at the top level, so a test that
    // sets only "feeds" keeps the default "hubURL".
    for (auto it = opts_.config.begin(); it != opts_.config.end(); ++it) cfg[it.key()] = it.value();
    fs::create_directories(configDir());
    writeWhole(configFile(), cfg.dump(2));
  }

  // The child's environment: ours, minus what would reach the real user's folders, screen or
  // media players (the session bus).
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* k : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial", "DISPLAY", "WAYLAND_DISPLAY",
                        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"})
    env.erase(k);
  env["HOME"] = home().string();
  env["APPDATA"] = appData().string();
  env["BROWSER"] = "true";
  env["TILLVALELINK_ADDR"] = addr_;
  for (const char* k : {"TILLVALELINK_NWS", "TILLVALELINK_RADAR", "TILLVALELINK_CLAUDE", "TILLVALELINK_OPENAI",
                        "TILLVALELINK_ARCHIVE"})
    env[k] = kClosedPort;
  env["TILLVALELINK_RADAR"] = std::string(kClosedPort) + "/ridge/standard/";
  // Applied last so that a test can replace any value set above, including HOME and the service
  // addresses.
  for (const auto& [k, v] : opts_.env) env[k] = v;

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // The pointers are taken only once envStrings is complete, since growing the vector could move
  // the strings and leave them dangling. The argument list below is built the same way.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The options' program, else $TL_BINARY (as the browser tests take it: to run the tests against
  // another build of the program, such as the static release form), else the build's own.
  const char* fromEnv = std::getenv("TL_BINARY");
  std::string bin = !opts_.binary.empty() ? opts_.binary : fromEnv && *fromEnv ? fromEnv : TL_BINARY;
  std::vector<std::string> argStrings{bin};
  for (const auto& a : opts_.args) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A restart must not take the previous run's start-up line for its own.
  std::error_code ignored;
  fs::remove(logFile(), ignored);

  // Both paths are made into strings before the fork because allocating memory in the child would
  // not be async-signal-safe.
  std::string outPath = (root() / "child-output.txt").string();
  std::string cwd = root().string();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    // A failed chdir shows up as exit status 126 and a failed execve as 127, which waitExit() can
    // return.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  exitStatus_.reset();
  if (!waitStarted) return true;
  // An early exit also ends the wait, so a crash at start-up doesn't use up the whole deadline.
  // The second running() then turns that case into false, even if the start-up line was logged
  // first.
  return waitUntil([&] { return logText().find(" started") != std::string::npos || !running(); }, deadline) &&
         running();
}

// Returns true when there is no child left to wait for. A normal exit stores its code, so exit(3)
// gives 3, while death by a signal gives -1. Setting pid_ to -1 keeps later calls from waiting on
// or signalling a process id that may have been reused.
bool AppRunner::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
  }
  // Here waitpid has no status to give, so exitStatus_ stays empty as start() left it.
  if (r < 0) {
    pid_ = -1;
    return true;
  }
  return false;
}

bool AppRunner::running() { return pid_ > 0 && !reap(false); }

// After the child has been collected, this gives the stored status at once, so it can be called
// again. An empty result means a timeout, no run yet, or a status that couldn't be read.
std::optional<int> AppRunner::waitExit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return exitStatus_;
  if (!waitUntil([&] { return reap(false); }, deadline)) return std::nullopt;
  return exitStatus_;
}

// Gives the child 5 seconds to end after SIGTERM, then kills it and blocks until it is collected,
// so no zombie remains. Does nothing if no child is held, so the destructor can follow an explicit
// call.
void AppRunner::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (waitUntil([&] { return reap(false); }, 5s)) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::string AppRunner::requestXML(const std::string& id, const std::string& kind,
                                  const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n<req id=\"" + tl::xmlEscape(id) +
                  "\" kind=\"" + tl::xmlEscape(kind) + "\">\n";
  for (const auto& [k, v] : fields) x += "    <f name=\"" + tl::xmlEscape(k) + "\">" + tl::xmlEscape(v) + "</f>\n";
  x += "</req>\n";
  return x;
}

// Writes under a ".part" name and then renames within the same folder, so a reader sees the final
// name only with its full content. An existing file of that name is replaced.
fs::path AppRunner::writeOutboxFile(const std::string& fileName, const std::string& text) {
  fs::create_directories(outbox());
  fs::path tmp = outbox() / (fileName + ".part");
  fs::path dst = outbox() / fileName;
  writeWhole(tmp, text);
  fs::rename(tmp, dst);
  return dst;
}

fs::path AppRunner::writeRequest(const std::string& id, const std::string& kind,
                                 const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& fileName) {
  return writeOutboxFile((fileName.empty() ? id : fileName) + ".xml", requestXML(id, kind, fields));
}

// Unlike writeOutboxFile(), writes straight to the final name so that the child can meet a
// half-written file. With "abcdef" and a split of 4, "abcd" is on disk during the pause and "ef"
// follows.
fs::path AppRunner::writeInPieces(const std::string& fileName, const std::string& text, size_t split,
                                  std::chrono::milliseconds pause) {
  fs::create_directories(outbox());
  fs::path p = outbox() / fileName;
  // Without this limit, a split beyond the end would make the second substr throw; with it, the
  // second write just adds nothing.
  split = std::min(split, text.size());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text.substr(0, split);
  }
  std::this_thread::sleep_for(pause);
  {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << text.substr(split);
  }
  return p;
}

// Waits until the inbox file parses as XML, so one that is missing or cut off mid-element counts
// as not there yet. Missing attributes come out as empty strings, and ok is true only for the
// exact text "true".
std::optional<Answer> AppRunner::waitAnswer(const std::string& id, std::chrono::milliseconds deadline) {
  XmlDoc doc = waitXML(inbox() / (id + ".xml"), deadline);
  if (!doc) return std::nullopt;
  pugi::xml_node r = doc->document_element();
  Answer a;
  a.raw = slurp(inbox() / (id + ".xml"));
  a.id = r.attribute("id").value();
  a.kind = r.attribute("kind").value();
  a.ok = std::string(r.attribute("ok").value()) == "true";
  a.error = r.attribute("error").value();
  for (pugi::xml_node f : r.children("f")) a.fields.emplace_back(f.attribute("name").value(), f.text().get());
  return a;
}

// Relative paths are taken from linkFolder(). Returns null both for a missing file and for one
// that doesn't parse, which lets waitXML() retry either case.
XmlDoc AppRunner::readXML(const fs::path& relOrAbs) const {
  fs::path p = relOrAbs.is_absolute() ? relOrAbs : linkFolder() / relOrAbs;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return nullptr;
  return parseXMLText(slurp(p));
}

XmlDoc AppRunner::waitXML(const fs::path& relOrAbs, std::chrono::milliseconds deadline,
                          const std::function<bool(const pugi::xml_document&)>& pred) const {
  XmlDoc doc;
  waitUntil(
      [&] {
        doc = readXML(relOrAbs);
        return doc && (!pred || pred(*doc));
      },
      deadline);
  // After a timeout, doc may hold the last version read, which parsed but didn't satisfy pred; it
  // must not be returned as a match.
  if (doc && pred && !pred(*doc)) return nullptr;
  return doc;
}

std::string AppRunner::logText() const { return slurp(logFile()); }

bool AppRunner::waitLog(const std::string& part, std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return logText().find(part) != std::string::npos; }, deadline);
}

}  // namespace tl::test
