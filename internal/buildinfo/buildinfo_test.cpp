#include "internal/buildinfo/buildinfo.hpp"

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"

namespace torvane::buildinfo {
namespace {

TEST(Semver, TrimsAndDropsOneLowerCaseV) {
  EXPECT_EQ(Semver("  v1.4.0 \n"), "1.4.0");
  EXPECT_EQ(Semver("vv1"), "v1");
  EXPECT_EQ(Semver("V1.0"), "V1.0");
  EXPECT_EQ(Semver("dev"), "dev");
  EXPECT_EQ(Semver(""), "");
}

TEST(Resolve, PlaceholdersOnlyGiveWayToTheEnvironment) {
  struct Case {
    std::string name;
    Info stamped;
    std::map<std::string, std::string> env;
    Info want;
  } cases[] = {
      {"stamped build ignores every variable", {"0.1.154", "abcd1234", "2026-01-02T03:04:05Z"},
       {{"TORVANE_VERSION", "9.9.9"}, {"TORVANE_COMMIT", "ffff"}, {"TORVANE_BUILD_DATE", "today"}},
       {"0.1.154", "abcd1234", "2026-01-02T03:04:05Z"}},
      {"unstamped build takes trimmed values", {"dev", "unknown", "unknown"},
       {{"TORVANE_VERSION", "  v2.0.1 "}, {"TORVANE_COMMIT", " 0123abcd\n"}, {"TORVANE_BUILD_DATE", "2026-05-06T07:08:09Z"}},
       {"2.0.1", "0123abcd", "2026-05-06T07:08:09Z"}},
      {"stamped version loses its v", {"v1.4.0", "unknown", "unknown"}, {}, {"1.4.0", "unknown", "unknown"}},
      {"stamped version with blanks is normalised before the check", {" dev ", "unknown", "unknown"},
       {{"TORVANE_VERSION", "3.0.0"}}, {"3.0.0", "unknown", "unknown"}},
      {"blank variables change nothing", {"dev", "unknown", "unknown"},
       {{"TORVANE_VERSION", "   "}, {"TORVANE_COMMIT", ""}}, {"dev", "unknown", "unknown"}},
      {"each value on its own", {"1.0.0", "unknown", "2026-01-01T00:00:00Z"},
       {{"TORVANE_VERSION", "2.0.0"}, {"TORVANE_COMMIT", "beef0001"}, {"TORVANE_BUILD_DATE", "later"}},
       {"1.0.0", "beef0001", "2026-01-01T00:00:00Z"}},
  };
  for (const auto& c : cases) {
    Info got = resolve(c.stamped, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.Version << " " << got.Commit << " " << got.BuildDate;
  }
}

TEST(Stamp, ABuildFromGitCarriesTheVersionFileTheCommitAndItsDate) {
  if (!TORVANE_TEST_STAMPED_FROM_GIT) GTEST_SKIP() << "built outside a git checkout, or with the stamp given";
  auto file = files::readFile(TORVANE_TEST_VERSION_FILE, 1024);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(Version, text::trimSpace(*file));
  EXPECT_NE(Version, kPlaceholderVersion);
  EXPECT_TRUE(std::regex_match(Commit, std::regex("[0-9a-f]{8}"))) << Commit;
  EXPECT_TRUE(std::regex_match(BuildDate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << BuildDate;
  auto when = text::parseRFC3339(BuildDate);
  ASSERT_TRUE(when) << when.error().message();
  EXPECT_EQ(text::formatRFC3339(*when), BuildDate);
}

}  // namespace
}  // namespace torvane::buildinfo
