// The forwarding page the browser is opened on: owner-only, holding only a one-time login in the
// fragment of the panel's address, and cleared away once its login has lapsed.
#include "panel/opener.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LoginPage, FragmentAndNames) {
  EXPECT_EQ(loginFragment("ab12", ""), "login=ab12");
  EXPECT_EQ(loginFragment("ab12", "call"), "call&login=ab12");
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"panel-login-0123abcd.html", true}, {"panel-login-.html", false},     {"panel-login-0123ABCD.html", false},
      {"panel-login-01.html.tmp", false},  {"panel-login-01.htm", false},    {"config.json", false},
      {"panel.key", false},                {"xpanel-login-01.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoginPageName(c.name), c.ours) << c.name;
}

TEST(LoginPage, ForwardsWithTheLoginInTheFragmentOnly) {
  const std::string html = loginPageHTML("http://127.0.0.1:47321/", "ab12", "call");
  const std::string url = "http://127.0.0.1:47321/#call&amp;login=ab12";
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"" + url + "\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("?"), std::string::npos) << "nothing in a query, which a server would see";
  // An address with markup in it stays inside its attribute.
  const std::string odd = loginPageHTML("http://a\"><script>x</script>/", "ab", "");
  EXPECT_EQ(odd.find("<script>"), std::string::npos) << odd;
}

TEST(LoginPage, WrittenOwnerOnlyAndSweptOnceLapsed) {
  test::TempDir dir;
  ManualTime clock;
  auto first = writeLoginPage(dir.path(), "http://127.0.0.1:9/", "11aa", "", clock);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_TRUE(isLoginPageName(first->filename().string()));
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(readFile(*first)->find("http://127.0.0.1:9/#login=11aa"), std::string::npos);
  // A second opening right away gets a file of its own: the first browser may not have read its
  // page yet.
  auto second = writeLoginPage(dir.path(), "http://127.0.0.1:9/", "22bb", "call", clock);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(fs::exists(*first));
  // Later openings remove the pages whose logins have lapsed, and nothing else.
  const auto other = dir.write("panel-notes.html", "mine");
  clock.advance(10min);
  auto third = writeLoginPage(dir.path(), "http://127.0.0.1:9/", "33cc", "", clock);
  ASSERT_TRUE(third);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_FALSE(fs::exists(*second));
  EXPECT_TRUE(fs::exists(*third));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace tl
