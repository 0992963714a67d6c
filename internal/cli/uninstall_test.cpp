#include "internal/cli/uninstall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/files.hpp"
#include "internal/platform/registry.hpp"

namespace torvane::cli {
namespace {

using ::testing::HasSubstr;

struct Run {
  std::string out, err;
  int code = -1;
};

// The command against an empty throwaway dpkg database (on Windows, an installed programs'
// list of its own): with nothing installed it never reaches a removal.
Run run(std::vector<std::string> args, bool elevated, const std::string& admindir) {
  std::istringstream in;
  std::ostringstream out, err;
  UninstallEnv env;
  env.In = &in;
  env.Out = &out;
  env.Err = &err;
  env.getenv = [](const char*) -> const char* { return nullptr; };
  env.isElevated = [elevated] { return elevated; };
  env.dpkgOptions = {"--admindir=" + admindir};
  env.registry = platform::openFileRegistry(files::joinPath(admindir, "registry"));
  env.killDesktopGUI = [](const std::string&) -> Result<int> { return fail("unexpected"); };
  env.removeStartupEntry = []() -> Result<bool> { return fail("unexpected"); };
  Run r;
  // The installer is a real program: a hang fails the test instead of stalling it.
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
  r.code = runUninstall(ctx, args, env);
  cancel();
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(Uninstall, BeforeAnyPackageIsLookedUp) {
  files::TempDir db;
  ASSERT_TRUE(files::writeAtomic(db.file("status"), ""));
  const std::string notRoot =
      "error: this command must be run as Administrator\n" + std::string(kUninstallPlatform.elevationHint);
  struct Case {
    std::vector<std::string> args;
    bool elevated;
    int code;
    std::string errPrefix;
  } cases[] = {
      {{}, false, 1, notRoot},
      {{"-h"}, false, 1, notRoot},
      {{"--help"}, true, 0, "Usage: kelvoctl uninstall [flags]\n"},
      {{"-bogus"}, true, 2, "flag provided but not defined: -bogus\nUsage: kelvoctl uninstall [flags]\n"},
      {{"--token"}, true, 2, "flag needs an argument: -token\n"},
      {{"-quiet=maybe"}, true, 2, "invalid boolean value \"maybe\" for -quiet"},
#ifdef _WIN32
      {{"--quiet"}, true, 1, "error: could not find Torvane installation: no installed product named Torvane\n"},
#else
      {{"--quiet"}, true, 1,
       "error: could not find Torvane installation: no installed packages among wardend, torvane, kelvoctl\n"},
#endif
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, c.elevated, db.path());
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto help = run({"-help"}, true, db.path());
  EXPECT_THAT(help.err, HasSubstr("uninstall token (required when tamper protection is active)"));
  EXPECT_THAT(help.err, HasSubstr("suppress confirmation prompt"));
}

TEST(Uninstall, FoldersOnlyFromAbsoluteValues) {
#ifdef _WIN32
  const std::string abs = "D:\\Apps";
#else
  const std::string abs = "/srv/pf";
#endif
  std::map<std::string, std::string> vars{{"Empty", ""}, {"Rel", "Program Files"}, {"Dot", "."}, {"Abs", abs}};
  const auto getenv = [&](const char* n) -> const char* {
    auto it = vars.find(n);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(absoluteFolderFromEnv(getenv, "Unset", "/opt"), "/opt");
  EXPECT_EQ(absoluteFolderFromEnv(getenv, "Abs", "/opt"), abs);
  for (const char* n : {"Empty", "Rel", "Dot"}) EXPECT_EQ(absoluteFolderFromEnv(getenv, n, "/opt"), std::nullopt) << n;
}

#ifdef _WIN32
constexpr const char* kOurs = "{6F1C2A3B-0D4E-4F5A-9B8C-7D6E5F4A3B2C}";

// An installed programs' list of the test's own: ours among others and look-alikes.
struct Programs {
  std::shared_ptr<platform::Registry> reg;

  explicit Programs(std::shared_ptr<platform::Registry> r) : reg(std::move(r)) {
    struct Entry {
      const char* key;
      const char* name;
      bool msi;
    } entries[] = {
        {kOurs, "Torvane", true},
        {"{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}", "Another Program", true},
        {"Torvane", "Torvane", true},                                    // not a product code
        {"{11111111-2222-4333-8444-555555555555}", "Torvane", false},    // not Windows Installer's
        {"{22222222-3333-4444-8555-666666666666}", "Torvane Tools", true},
    };
    for (const auto& e : entries) {
      const std::string key = std::string(kInstalledProgramsKey) + "\\" + e.key;
      EXPECT_TRUE(reg->createKey(key));
      EXPECT_TRUE(reg->setString(key, "DisplayName", e.name));
      if (e.msi) {
        EXPECT_TRUE(reg->setDWORD(key, "WindowsInstaller", 1));
      }
    }
  }
};

TEST(UninstallWindows, OnlyOurProductIsFound) {
  files::TempDir dir;
  Programs p(platform::openFileRegistry(dir.path()));
  UninstallEnv env;
  env.registry = p.reg;
  auto found = LookupInstalledPackages(Context::background(), env);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::vector<std::string>{kOurs});
}

// The whole command as an administrator runs it, down to msiexec, which knows no such product
// here: the failure is reported, nothing after the removal runs, and nothing is removed.
TEST(UninstallWindows, AFailedRemovalStopsTheRest) {
  files::TempDir db;
  Programs p(platform::openFileRegistry(db.file("registry")));
  const auto r = run({"-quiet", "-token", "t0ken"}, true, db.path());
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "Uninstalling " + std::string(kOurs) + " ...\n");
  EXPECT_THAT(r.err, HasSubstr("warning: msiexec failed for " + std::string(kOurs) + ": exit status "));
  EXPECT_TRUE(r.err.ends_with("error: all uninstall attempts failed\n")) << r.err;
}

TEST(UninstallWindows, AbsolutePaths) {
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {
      {"C:\\Program Files", true}, {"d:/apps", true}, {"\\\\server\\share", true},
      {"C:Program Files", false},  {"\\Program Files", false}, {"/opt", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(absolutePath(c.path), c.absolute) << c.path;
}
#endif

}  // namespace
}  // namespace torvane::cli
