// The real program killed without warning (SIGKILL, as a power cut or a crash ends it) hundreds
// of times while it writes documents, pictures and settings: after every kill each document the
// mod may read parses, each picture decodes, no half-written file sits under a document's name,
// and the settings (with the hub token, the account's only key) are whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>
#include <string>

#include <fmt/format.h>

#include "core/image.h"
#include "core/json.h"
#include "live/fake_services.h"
#include "support/app_runner.h"
#include "support/fake_hub.h"
#include "support/fake_server.h"

namespace tl::test {
namespace {

namespace fs = std::filesystem;

// Kills per run: enough to land in the middle of every kind of write many times, short enough
// for CI (about a fifth of a second each). TL_CRASH_KILLS changes it for a longer run.
int killCount() {
  if (const char* v = std::getenv("TL_CRASH_KILLS")) return std::max(1, std::atoi(v));
  return 200;
}

struct Damage {
  std::vector<std::string> problems;
  int documents = 0, pictures = 0, temporaries = 0;
};

// Everything a reader may take for a finished file: every name not ending in ".tmp".
void inspect(const fs::path& dir, Damage& d) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp")) {
      ++d.temporaries;
      continue;
    }
    if (name.ends_with(".xml") && it->path().parent_path().filename() != "outbox") {
      ++d.documents;
      if (!parseXMLText(slurp(it->path()))) d.problems.push_back("does not parse: " + it->path().string());
    } else if (name.ends_with(".png")) {
      ++d.pictures;
      if (!readImageFile(it->path())) d.problems.push_back("does not decode: " + it->path().string());
    }
  }
}

TEST(CrashE2E, KilledAtAnyMomentLeavesEveryFileWhole) {
  FakeServer weather;
  serveWahoo(weather);
  FakeHub hub;
  const FakeHub::Account host = hub.addAccount("Farmer", "Home");
  const FakeHub::Account bob = hub.addAccount("Bob", "Farm 0");

  AppOptions o;
  o.config = {{"place", ""},
              {"lat", 41.212},
              {"lon", -96.623},
              {"minutes", 5},
              {"hubURL", hub.url()},
              {"hubToken", host.token},
              {"hubID", host.id},
              {"hubCode", host.code},
              {"hubFor", hub.url()},
              {"hubName", "Farmer"},
              {"playerName", "Farmer"},
              {"ids",
               {{"bob",
                 {{"token", bob.token},
                  {"id", bob.id},
                  {"code", bob.code},
                  {"name", "Bob"},
                  {"farm", "Farm 0"},
                  {"for", hub.url()}}}}}};
  o.env["TILLVALELINK_NWS"] = weather.url();
  o.env["TILLVALELINK_RADAR"] = weather.url() + "/ridge/standard/";
  AppRunner app(o);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> lifeMs(0, 400);
  const int kills = killCount();
  std::set<std::string> farmsSaved;
  int sawFrames = 0, sawAnswers = 0, maxTemporaries = 0;

  for (int i = 1; i <= kills; ++i) {
    ASSERT_TRUE(app.start(false)) << app.childOutput();
    app.options().noConfig = true;  // from now on the program runs on what it saved itself
    // The mod's side: a request that changes a player's farm (a settings save) and plain ones.
    app.writeRequest(fmt::format("f{}", i), "hello", {{"as", "bob"}, {"asName", "Bob"}, {"asFarm", fmt::format("Farm {}", i)}});
    app.writeRequest(fmt::format("h{}", i), "hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs(rng)));
    ::kill(app.pid(), SIGKILL);
    ASSERT_TRUE(app.waitExit(10s).has_value()) << "the program did not end on SIGKILL";

    SCOPED_TRACE(fmt::format("kill {}", i));
    Damage d;
    inspect(app.gameFolder() / "modSettings", d);
    for (const auto& p : d.problems) ADD_FAILURE() << p;
    maxTemporaries = std::max(maxTemporaries, d.temporaries);
    if (fs::exists(app.inbox() / fmt::format("h{}.xml", i))) ++sawAnswers;
    if (d.pictures > 0) ++sawFrames;

    // The settings: whole, and still holding both accounts.
    for (const char* file : {"config.json", "config.json.bak"}) {
      const fs::path p = app.configDir() / file;
      if (!fs::exists(p)) {
        EXPECT_STREQ(file, "config.json.bak") << "config.json is gone";
        continue;
      }
      auto j = parseJSON(slurp(p));
      ASSERT_TRUE(j && j->is_object()) << file << ": " << slurp(p);
      EXPECT_EQ((*j)["hubToken"], host.token) << file;
      ASSERT_TRUE((*j)["ids"].contains("bob")) << file;
      EXPECT_EQ((*j)["ids"]["bob"]["token"], bob.token) << file;
      if (std::string(file) == "config.json") farmsSaved.insert((*j)["ids"]["bob"]["farm"].get<std::string>());
    }
    for (const auto& e : fs::directory_iterator(app.configDir()))
      EXPECT_EQ(e.path().filename().string().find("broken"), std::string::npos) << "a settings file was torn";
    if (HasFatalFailure() || HasFailure()) break;
  }

  // The kills landed while all three kinds of writes were under way.
  EXPECT_GT(farmsSaved.size(), size_t(kills / 10)) << "too few settings saves happened";
  EXPECT_GT(sawAnswers, kills / 10);
  EXPECT_GT(sawFrames, 0);
  RecordProperty("kills", kills);
  RecordProperty("settings_saves_seen", int(farmsSaved.size()));
  RecordProperty("most_leftover_temporaries", maxTemporaries);

  // A last start on what the kills left: the program comes up on the saved settings.
  ASSERT_TRUE(app.start()) << app.childOutput();
  EXPECT_EQ(app.logText().find("could not be read"), std::string::npos) << app.logText();
  app.stop();
}

}  // namespace
}  // namespace tl::test
