#include "internal/daemon/ipc_handler.hpp"

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/config/config.hpp"
#include "internal/security/pins.hpp"

namespace torvane::daemon {
namespace {

class IPCHandlerTest : public ::testing::Test {
 protected:
  files::TempDir dir{"ipchandler"};
  std::string cfgPath = dir.file("agent.yaml");
  std::shared_ptr<Daemon> d = New(cfgPath, log::Discard());
  IPCHandler h{*d};
  Context ctx = Context::background();

  void writePins(std::vector<std::string> pins) {
    auto cfg = config::Load(cfgPath);
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg->Security.TLSPins = std::move(pins);
    cfg->LogLevel = "info";
    ASSERT_TRUE(config::Save(cfgPath, *cfg));
  }
  std::vector<std::string> pins() {
    auto cfg = config::Load(cfgPath);
    return cfg ? cfg->Security.TLSPins : std::vector<std::string>{"<load failed>"};
  }
};

ipc::Caller callerOf(uint32_t uid, bool admin) {
  ipc::Caller c;
  c.peer.uid = uid;
  c.administrator = admin;
  return c;
}

TEST_F(IPCHandlerTest, OnlyAdministratorsChangeTheTLSPins) {
  const std::vector<std::string> held = {"sha256/held"};
  const std::string goodPin = security::formatPin(security::PinHash{});
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> pins;
    bool admin;
    std::string error;  // empty: success
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"user replaces pins", std::vector<std::string>{"sha256/evil"}, false, ErrPinsNeedAdministrator.message(), held},
      {"user adds a pin", std::vector<std::string>{"sha256/held", "sha256/x"}, false,
       ErrPinsNeedAdministrator.message(), held},
      {"user resends the same pins", held, false, "", held},
      {"user leaves pins alone", std::nullopt, false, "", held},
      {"user clears pins", std::vector<std::string>{}, false, ErrCannotClearPins.message(), held},
      {"administrator clears pins", std::vector<std::string>{}, true, ErrCannotClearPins.message(), held},
      {"administrator replaces pins", std::vector<std::string>{goodPin}, true, "", {goodPin}},
      {"administrator sets a malformed pin", std::vector<std::string>{goodPin, "sha256/new"}, true, "TLS pins: ",
       held},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    writePins(held);
    ipc::ApplySettingsArgs args;
    args.TLSPins = k.pins;
    args.LogLevel = "debug";
    auto st = h.ApplySettings(ctx, args, callerOf(k.admin ? 0 : 1000, k.admin));
    if (k.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().substr(0, k.error.size()), k.error) << st.error().message();
      // Nothing of a refused request is written.
      EXPECT_NE(config::Load(cfgPath).value_or(config::Config{}).LogLevel, "debug");
    }
    EXPECT_EQ(pins(), k.after);
  }
}

TEST_F(IPCHandlerTest, SettingsAreReadAndChangedInTheFile) {
  ipc::ApplySettingsArgs args;
  args.AutoConnect = true;
  ASSERT_TRUE(h.ApplySettings(ctx, args, callerOf(1000, false)));
  auto s = h.GetSettings(ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->LogLevel, "info");
  EXPECT_TRUE(s->AutoConnect);
  EXPECT_FALSE(s->LaunchOnStartup);
  EXPECT_EQ(ipc::marshal(*s).find("enforced_"), std::string::npos);
  ASSERT_TRUE(files::writeAtomic(cfgPath, "log_level: [unclosed"));
  auto bad = h.GetSettings(ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("load config: ", 0), 0u) << bad.error().message();
}

TEST(TailLogFileTest, LinesOfTheEndOfTheFile) {
  files::TempDir dir("taillog");
  struct Case {
    std::string content;
    int64_t tail;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a\n\nb\n", 0, {"a", "", "b"}},
      {"a\nb\nc", 5, {"a", "b", "c"}},
      {"a\r\nb\n", -1, {"a\r", "b"}},
      {"1\n2\n3\n4\n", 2, {"3", "4"}},
      {"", 3, {}},
  };
  for (const auto& k : cases) {
    std::string path = dir.file("agent.log");
    ASSERT_TRUE(files::writeAtomic(path, k.content));
    auto got = tailLogFile(path, k.tail);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k.want) << k.content;
  }
  std::string many;
  for (int i = 0; i < 300; ++i) many += std::to_string(i) + "\n";
  ASSERT_TRUE(files::writeAtomic(dir.file("agent.log"), many));
  EXPECT_EQ(tailLogFile(dir.file("agent.log"), 0)->size(), 100u);

  // A 3 MiB file: only its last 1 MiB is read, the first line may be cut.
  std::string big(3u << 20, 'x');
  for (size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  ASSERT_TRUE(files::writeAtomic(dir.file("agent.log"), big));
  auto tailBig = tailLogFile(dir.file("agent.log"), 1'000'000);
  ASSERT_TRUE(tailBig);
  size_t bytes = 0;
  for (const auto& l : *tailBig) bytes += l.size() + 1;
  EXPECT_EQ(bytes - 1, 1u << 20);  // the file's last line has no line feed

  EXPECT_TRUE(tailLogFile("", 5)->empty());
  auto missing = tailLogFile(dir.file("none.log"), 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::is(missing.error(), ErrNotExist));
}

TEST_F(IPCHandlerTest, WithoutARuntimeOrAHandlerYet) {
  auto f = h.Failover(ctx, "gw-1");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "failover supervisor not ready");
  auto r = h.RefreshPolicy(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime not initialized");
  // Connect and disconnect have nothing to act on yet and say so only in the log.
  EXPECT_TRUE(h.Start(ctx));
  EXPECT_TRUE(h.Stop(ctx));
  auto login = h.StartLogin(ctx);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "runtime not initialized");
  auto status = h.GetStatus(ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(ipc::marshal(*status),
            R"({"agent_status":"","connection_state":"","gateways_total":0,"gateways_connected":0,"connected":false})");
}

}  // namespace
}  // namespace torvane::daemon
