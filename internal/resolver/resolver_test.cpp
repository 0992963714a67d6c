// The steering over a registry rule store, as on Windows, against the registry of the system
// the tests run on (the file-backed store here, the real registry under Windows and Wine) in a
// key of the test run's own; and the pieces both systems share.
#include "internal/resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/testing.hpp"
#include "internal/resolver/store.hpp"

namespace torvane::resolver {
namespace {

using platform::ifdns::Family;
using platform::RegistryValue;

// Removes key and everything below it; keys nest only a few levels in these tests.
void removeTree(platform::Registry& reg, const std::string& key, int depth = 0) {
  ASSERT_LT(depth, 4) << "keys nested deeper than the tests make: " << key;
  auto names = reg.listSubkeys(key);
  if (!names || !*names) return;
  for (const auto& name : **names) removeTree(reg, key + "\\" + name, depth + 1);
  (void)reg.deleteKey(key);
}

// The registry given, failing the operations a test names and recording the values set (a
// key's values are listed in the registry's own order, not in the order of writing).
class FailingRegistry final : public platform::Registry {
 public:
  explicit FailingRegistry(std::shared_ptr<platform::Registry> inner) : inner_(std::move(inner)) {}
  std::string failValue;  // setValue of this value name fails
  bool failCreate = false, failList = false;
  std::vector<std::string> valuesSet;

  Status createKey(std::string_view key) override {
    if (failCreate) return fail("access denied");
    return inner_->createKey(key);
  }
  Result<std::optional<platform::RegistryKeyValues>> readKey(std::string_view key) override {
    return inner_->readKey(key);
  }
  Status setValue(std::string_view key, const RegistryValue& value) override {
    if (value.name == failValue) return fail("access denied");
    valuesSet.push_back(value.name);
    return inner_->setValue(key, value);
  }
  Status deleteValue(std::string_view key, std::string_view name) override { return inner_->deleteValue(key, name); }
  Status deleteKey(std::string_view key) override { return inner_->deleteKey(key); }
  Result<std::optional<std::vector<std::string>>> listSubkeys(std::string_view key) override {
    if (failList) return fail("access denied");
    return inner_->listSubkeys(key);
  }

 private:
  std::shared_ptr<platform::Registry> inner_;
};

// What the steering asked of the tunnel interface.
struct InterfaceCall {
  std::string what;  // "servers" or "metric"
  Family family;
  std::string value;
  bool operator==(const InterfaceCall&) const = default;
};

class RegistrySteering : public ::testing::Test {
 protected:
  testing::TempProgramData programData;
  std::shared_ptr<platform::Registry> system = platform::machineRegistry();
  std::shared_ptr<FailingRegistry> reg = std::make_shared<FailingRegistry>(system);
  const std::string root = fmt::format("HKCU\\Software\\Torvane Tests\\resolver-{:016x}", std::random_device{}() * 0x9e3779b97f4a7c15ULL);
  const std::string local = root + "\\local";
  const std::string gpo = root + "\\gpo";
  const std::string ownKey = local + "\\" + std::string(kRuleKey);
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  std::unique_ptr<Manager> mgr;

  Mutex mu;
  std::vector<InterfaceCall> calls GUARDED_BY(mu);
  std::optional<Error> serversError GUARDED_BY(mu), metricError GUARDED_BY(mu);
  bool interfacePresent GUARDED_BY(mu) = true;
  int flushes GUARDED_BY(mu) = 0;

  void SetUp() override {
    ASSERT_TRUE(system->createKey(local));
    Options o;
    o.localStore = LocalStoreKind::registry;
    o.localStoreKey = local;
    o.policyStoreKey = gpo;
    o.registry = reg;
    o.hostsPath = programData.dir().file("hosts");
    o.ifaces.findInterface = [this](const std::string& name) -> Result<uint64_t> {
      MutexLock l(mu);
      if (!interfacePresent) return fail("no such network interface");
      return name == "tvn0" ? 7 : 9;
    };
    o.ifaces.setServers = [this](uint64_t, Family f, const std::vector<std::string>& servers) -> Status {
      MutexLock l(mu);
      calls.push_back({"servers", f, text::join(servers, ",")});
      if (serversError) return fail(*serversError);
      return ok();
    };
    o.ifaces.setMetric = [this](uint64_t, Family f, uint32_t metric) -> Status {
      MutexLock l(mu);
      calls.push_back({"metric", f, std::to_string(metric)});
      if (metricError) return fail(*metricError);
      return ok();
    };
    o.ifaces.flushCache = [this]() -> Status {
      MutexLock l(mu);
      ++flushes;
      return ok();
    };
    mgr = std::make_unique<Manager>(std::make_shared<log::Logger>(log::kDebug, lines), o);
  }

  void TearDown() override {
    removeTree(*system, root);
    EXPECT_FALSE(system->listSubkeys(root).value_or(std::nullopt)) << "the test's key is left behind";
    // The folder of every run's key goes with the last of them.
    (void)system->deleteKey("HKCU\\Software\\Torvane Tests");
  }

  std::vector<InterfaceCall> takeCalls() {
    MutexLock l(mu);
    return std::exchange(calls, {});
  }

  // A rule written as another program would.
  void addRule(const std::string& store, const std::string& key, std::vector<std::string> names,
               const std::string& comment, const std::string& servers = "10.9.9.9", uint32_t options = 8) {
    const std::string k = store + "\\" + key;
    ASSERT_TRUE(system->createKey(k));
    ASSERT_TRUE(system->setValue(k, RegistryValue::ofMultiString("Name", std::move(names))));
    ASSERT_TRUE(system->setString(k, "GenericDNSServers", servers));
    ASSERT_TRUE(system->setDWORD(k, "ConfigOptions", options));
    if (!comment.empty()) {
      ASSERT_TRUE(system->setString(k, "Comment", comment));
    }
  }

  std::vector<std::string> subkeys(const std::string& key) {
    auto names = system->listSubkeys(key);
    return names && *names ? **names : std::vector<std::string>{};
  }
};

TEST_F(RegistrySteering, WritesTheRuleAndTheInterfaceAndClearsBoth) {
  ASSERT_TRUE(mgr->SetExitDNS("::ffff:10.99.0.1"));
  EXPECT_EQ(takeCalls(), (std::vector<InterfaceCall>{{"servers", Family::v4, "10.99.0.1"}, {"metric", Family::v4, "1"}}))
      << "an IPv4-mapped address is set on the interface in IPv4 form";
  EXPECT_EQ(reg->valuesSet, (std::vector<std::string>{"Version", "Name", "GenericDNSServers", "ConfigOptions", "Comment"}));
  auto kv = system->readKey(ownKey);
  ASSERT_TRUE(kv && *kv);
  EXPECT_EQ((**kv).values.size(), 5u);
  EXPECT_EQ((**kv).getDWORD("Version").value_or(0), 1u);
  EXPECT_EQ((**kv).getMultiString("Name").value_or(std::vector<std::string>{}), std::vector<std::string>{"."});
  EXPECT_EQ((**kv).getString("GenericDNSServers").value_or(""), "::ffff:10.99.0.1") << "the rule keeps the text given";
  EXPECT_EQ((**kv).getDWORD("ConfigOptions").value_or(0), 8u);
  EXPECT_EQ((**kv).getString("Comment").value_or(""), "Torvane Exit DNS");
  EXPECT_EQ(mgr->VerifyResolver("10.99.0.1").State, "verified");

  // A copy of the agent's rule under another key (an older form of it) goes with the next
  // steering; a foreign rule stays.
  addRule(local, "{older}", {"."}, "Torvane Exit DNS");
  addRule(local, "{corp}", {"."}, "Corp DNS");
  ASSERT_TRUE(mgr->SetExitDNS("fd00::53"));
  EXPECT_EQ(takeCalls(), (std::vector<InterfaceCall>{{"servers", Family::v6, "fd00::53"}, {"metric", Family::v6, "1"}}));
  EXPECT_EQ(subkeys(local).size(), 2u);
  EXPECT_FALSE(system->readKey(local + "\\{older}").value_or(std::nullopt));
  EXPECT_EQ(mgr->VerifyResolver("FD00:0::53").State, "verified");
  EXPECT_TRUE(lines->contains("NRPT catch-all rule added resolver=fd00::53"));

  ASSERT_TRUE(mgr->ClearExitDNS());
  EXPECT_EQ(takeCalls(), (std::vector<InterfaceCall>{{"servers", Family::v4, ""}, {"servers", Family::v6, ""}}))
      << "both families cleared, the metric left as it is";
  EXPECT_EQ(subkeys(local), std::vector<std::string>{"{corp}"});
  EXPECT_TRUE(lines->contains("exit DNS configuration cleared"));
  MutexLock l(mu);
  EXPECT_EQ(flushes, 3);
}

TEST_F(RegistrySteering, RefusesAnythingButAnAddressBeforeTouchingAnything) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "dns server address is required"},
      {"dns.example", "invalid dns server address: \"dns.example\""},
      {"127.0.0.1\nnameserver 6.6.6.6", "invalid dns server address: \"127.0.0.1\\nnameserver 6.6.6.6\""},
      {"10.0.0.1/32", "invalid dns server address: \"10.0.0.1/32\""},
      {" 10.0.0.1", "invalid dns server address: \" 10.0.0.1\""},
      {"10.0.0.256", "invalid dns server address: \"10.0.0.256\""},
  };
  for (const auto& [server, want] : cases) {
    auto st = mgr->SetExitDNS(server);
    ASSERT_FALSE(st) << server;
    EXPECT_EQ(st.error().message(), want);
    // Handed over without the address it should have been parsed into, the same text is refused alike.
    st = mgr->SetExitDNS(ServerAddress{server, {}});
    ASSERT_FALSE(st) << server;
    EXPECT_EQ(st.error().message(), want);
  }
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_TRUE(subkeys(local).empty());
}

TEST_F(RegistrySteering, FailuresStopWhereTheyHappen) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;   // empty: SetExitDNS succeeds
    std::string logged;  // a warning it leaves
    bool ruleWritten;
  };
  const std::vector<Case> cases = {
      {"no tunnel interface", [&] { MutexLock l(mu); interfacePresent = false; },
       "failed to set interface DNS: interface \"tvn0\": no such network interface", "", false},
      {"interface DNS refused", [&] { MutexLock l(mu); serversError = Error("SetInterfaceDnsSettings: access denied"); },
       "failed to set interface DNS: SetInterfaceDnsSettings: access denied", "", false},
      {"metric row unreadable",
       [&] { MutexLock l(mu); metricError = Error("GetIpInterfaceEntry: element not found", platform::ifdns::ErrQuery); },
       "", "failed to query interface for metric", true},
      {"metric refused", [&] { MutexLock l(mu); metricError = Error("SetIpInterfaceEntry: access denied"); }, "",
       "failed to set interface metric", true},
      {"rule key refused", [&] { reg->failCreate = true; }, "add NRPT catch-all rule: access denied",
       "failed to add NRPT catch-all rule", false},
      {"a value refused", [&] { reg->failValue = "Name"; }, "add NRPT catch-all rule: set Name: access denied",
       "failed to write NRPT catch-all rule values", true},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto st = mgr->SetExitDNS("127.0.0.1");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(lines->contains(c.logged)) << c.name << "\n" << lines->text();
    }
    EXPECT_EQ(system->readKey(ownKey).value_or(std::nullopt).has_value(), c.ruleWritten) << c.name;

    // Back to a clean slate for the next case.
    reg->failCreate = false;
    reg->failValue.clear();
    {
      MutexLock l(mu);
      interfacePresent = true;
      serversError.reset();
      metricError.reset();
    }
    (void)system->deleteKey(ownKey);
  }
  // A partly written rule is the agent's by its key, and wrong.
  reg->failValue = "ConfigOptions";
  ASSERT_FALSE(mgr->SetExitDNS("127.0.0.1"));
  auto v = mgr->VerifyResolver("127.0.0.1");
  EXPECT_EQ(v.State, "drift");
  EXPECT_EQ(v.Details, (std::vector<std::string>{"config_options=0", "comment="}));
}

TEST_F(RegistrySteering, ClearNeverFails) {
  {
    MutexLock l(mu);
    interfacePresent = false;
  }
  ASSERT_TRUE(mgr->ClearExitDNS());
  EXPECT_TRUE(lines->contains("could not clear interface DNS (interface may not exist)"));
  {
    MutexLock l(mu);
    interfacePresent = true;
    serversError = Error("SetInterfaceDnsSettings: access denied");
  }
  reg->failList = true;
  ASSERT_TRUE(mgr->ClearExitDNS());
  EXPECT_TRUE(lines->contains("could not clear interface DNS error=\"SetInterfaceDnsSettings: access denied\""))
      << lines->text();
  MutexLock l(mu);
  EXPECT_EQ(flushes, 2);
}

TEST_F(RegistrySteering, VerificationReadsTheRuleBack) {
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::string comment;
    std::string servers;
    uint32_t options;
    std::string state;
    std::vector<std::string> details;
  };
  const std::vector<Case> cases = {
      {"as written", {"."}, "Torvane Exit DNS", "127.0.0.1", 8, "verified", {}},
      {"spaces around the server", {"."}, "Torvane Exit DNS", " 127.0.0.1 ", 8, "verified", {}},
      {"every value changed", {"corp.example"}, "edited", "8.8.8.8", 0, "drift",
       {"namespace=", "resolver=8.8.8.8", "config_options=0", "comment=edited"}},
  };
  for (const auto& c : cases) {
    addRule(local, std::string(kRuleKey), c.names, c.comment, c.servers, c.options);
    auto v = mgr->VerifyResolver("127.0.0.1");
    EXPECT_EQ(v.State, c.state) << c.name;
    EXPECT_EQ(v.Details, c.details) << c.name;
    EXPECT_EQ(v.Reason, c.state == "verified" ? "Torvane NRPT catch-all matches applied resolver"
                                              : "Torvane NRPT catch-all has wrong values")
        << c.name;
  }
  ASSERT_TRUE(system->deleteKey(ownKey));
  addRule(local, "{corp}", {"."}, "Corp DNS");
  EXPECT_EQ(mgr->VerifyResolver("127.0.0.1").Reason, "Torvane NRPT catch-all rule is missing");

  reg->failList = true;
  auto v = mgr->VerifyResolver("127.0.0.1");
  EXPECT_EQ(v.State, "unknown");
  EXPECT_EQ(v.Reason, "NRPT registry enumeration failed: access denied");
}

TEST_F(RegistrySteering, ForeignCatchAllRulesOfBothStoresAreConflicts) {
  addRule(local, "{corp-1}", {"."}, "Corp DNS");
  addRule(local, "{corp-2}", {"."}, "");
  addRule(local, "{corp-3}", {"corp.example"}, "Only corp names");
  addRule(gpo, "{policy-1}", {"."}, "Corp DNS");
  addRule(gpo, "{policy-2}", {"."}, "Corp DNS");
  addRule(gpo, "{policy-3}", {".corp.example"}, "");
  addRule(gpo, "TorvaneOld", {"."}, "");
  addRule(gpo, "TorvaneCorp", {"corp.example"}, "");
  const std::vector<std::string> want = {"Corp DNS", "{corp-2}", "GPO: Corp DNS"};
  EXPECT_EQ(mgr->DetectConflictingResolvers(), want);
  EXPECT_TRUE(lines->contains("foreign NRPT catch-all rule(s) detected"));

  ASSERT_TRUE(mgr->SetExitDNS("127.0.0.1"));
  EXPECT_FALSE(system->readKey(gpo + "\\TorvaneOld").value_or(std::nullopt)) << "a stale catch-all of the agent's goes";
  EXPECT_TRUE(system->readKey(gpo + "\\TorvaneCorp").value_or(std::nullopt)) << "not a catch-all: stays";
  EXPECT_TRUE(lines->contains("removing stale GPO NRPT catch-all rule key=TorvaneOld"));
  EXPECT_EQ(mgr->DetectConflictingResolvers(), want) << "the agent's own rule is no conflict";

  addRule(gpo, "TorvaneLate", {"."}, "");
  ASSERT_TRUE(mgr->ClearExitDNS());
  EXPECT_TRUE(system->readKey(gpo + "\\TorvaneLate").value_or(std::nullopt)) << "clearing leaves the policy store alone";

  reg->failList = true;
  EXPECT_TRUE(mgr->DetectConflictingResolvers().empty());
  EXPECT_TRUE(lines->contains("could not fully enumerate NRPT rules local_error=\"access denied\" gpo_error=\"access denied\""))
      << lines->text();
}

TEST(ConflictLabels, AsTheRulesNameThemselves) {
  std::vector<nrptRule> local = {
      {".", "", "local", "{key-a}", "", 8},
      {".", "  ", "local", "", "", 8},
      {".", "Torvane Exit DNS", "local", "{other}", "", 8},
      {".", "Other VPN", "local", "{b}", "", 8},
  };
  std::vector<nrptRule> gpo = {
      {".", "Other VPN", "gpo", "{c}", "", 8},
      {".", "", "gpo", "TorvaneX", "", 8},
      {".", "", "gpo", "  ", "", 8},
  };
  EXPECT_EQ(classifyConflictingRules(local, gpo),
            (std::vector<std::string>{"{key-a}", "unnamed catch-all NRPT rule", "Other VPN", "GPO: Other VPN",
                                      "GPO: unnamed catch-all NRPT rule"}));
}

// ---- the hosts file ----

TEST_F(RegistrySteering, HostsBlockIsRemovedAndNothingElse) {
  const std::string hosts = programData.dir().file("hosts");
  const std::string begin = "# BEGIN Torvane managed records \u2014 do not edit";
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"no block, no final newline", "127.0.0.1 localhost", "127.0.0.1 localhost"},
      {"complete block", "127.0.0.1 localhost\n" + begin + "\n10.0.0.5 app.corp\n# END Torvane managed records\n::1 ip6\n",
       "127.0.0.1 localhost\n::1 ip6\n"},
      {"indented markers, no final newline",
       "a\n  " + begin + "  \nb\n\t# END Torvane managed records\nc", "a\nc\n"},
      {"only the block", begin + "\nx\n# END Torvane managed records\n", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAtomic(hosts, c.before, {.mode = 0644}));
    ASSERT_TRUE(mgr->ClearHostRecords()) << c.name;
    EXPECT_EQ(files::readFile(hosts).value_or("<missing>"), c.after) << c.name;
  }

  const std::string open = "a\n" + begin + "\nb\n";
  ASSERT_TRUE(files::writeAtomic(hosts, open, {.mode = 0644}));
  auto st = mgr->ClearHostRecords();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), hosts + ": managed records begin without an end marker; file left unchanged");
  EXPECT_EQ(files::readFile(hosts).value_or("<missing>"), open);

  ASSERT_TRUE(files::remove(hosts));
  EXPECT_TRUE(mgr->ClearHostRecords()) << "a missing file is nothing to do";
  EXPECT_FALSE(files::exists(hosts));
}

// An ad-blocking list makes a hosts file of megabytes; one that still holds the managed block
// loses it and keeps every other byte, one without it is not written at all, and neither is
// an error (which the engine would warn about at every configuration it applies).
TEST_F(RegistrySteering, LargeHostsFileLosesItsBlockAndNothingElse) {
  namespace fs = std::filesystem;
  const std::string hosts = programData.dir().file("hosts");
  const std::string begin = "# BEGIN Torvane managed records \u2014 do not edit";
  std::string list = "127.0.0.1 localhost\r\n";
  for (int i = 0; list.size() < (3u << 20) / 2; ++i) list += fmt::format("0.0.0.0 ads{}.tracker.example\n", i);
  list += std::string(100 * 1024, 'x') + " a line longer than any marker line\n";
  const std::string block = begin + "\n10.0.0.5 app.corp\n\t# END Torvane managed records \r\n";
  const std::string tail = "0.0.0.0 last.tracker.example";  // no final newline
  // Written with a fixed time, so that a write shows whatever the clock's resolution; a whole
  // second, which every file system keeps as it is given (Wine's keeps no fraction).
  const auto stamped =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24));
  auto put = [&](const std::string& content) {
    ASSERT_TRUE(files::writeAtomic(hosts, content, {.mode = 0644}));
    fs::last_write_time(hosts, stamped);
  };
  auto read = [&] { return files::readFile(hosts, 16u << 20).value_or("<missing>"); };

  put(list + block + tail);
  auto st = mgr->ClearHostRecords();
  ASSERT_TRUE(st) << st.error().message();
  const std::string cleared = read();
  EXPECT_TRUE(cleared == list + tail + "\n") << "size " << cleared.size() << ", want " << (list + tail + "\n").size();

  put(list + tail);
  st = mgr->ClearHostRecords();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fs::last_write_time(hosts), stamped) << "a file without the block is left unwritten";

  put(list + begin + "\n" + tail);
  st = mgr->ClearHostRecords();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), hosts + ": managed records begin without an end marker; file left unchanged");
  EXPECT_EQ(fs::last_write_time(hosts), stamped);
}

// The clean-up sees the file a piece at a time, as it is read: wherever the pieces break, even
// inside a marker, the outcome is that of the whole text.
TEST(HostsBlockFilter, PiecesGiveWhatTheWholeTextGives) {
  const std::string begin = "# BEGIN Torvane managed records \u2014 do not edit";
  const std::string end = "# END Torvane managed records";
  const std::string longLine(HostsBlockFilter::kMaxJudgedLine + 10, ' ');
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"no block", "a\nb", "a\nb"},
      {"block", "a\n" + begin + "\nx\n" + end + "\nb\n", "a\nb\n"},
      {"block last, no final newline", "a\n" + begin + "\nx\n" + end, "a\n"},
      {"an end marker without the begin marker", "a\n" + end + "\nb\n", "a\n" + end + "\nb\n"},
      {"the begin marker inside a line, an end marker", "a " + begin + "\n" + end + "\nb", "a " + begin + "\nb\n"},
      {"long lines in and out of the block",
       longLine + "k\n" + begin + "\n" + longLine + "\n" + end + "\n" + longLine + "z",
       longLine + "k\n" + longLine + "z\n"},
      {"a long marker line is no marker", begin + longLine + "\nb\n", begin + longLine + "\nb\n"},
  };
  for (const auto& c : cases) {
    auto whole = stripManagedBlock(c.text);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_TRUE(*whole == c.want) << c.name;
    for (size_t size : {size_t{1}, size_t{2}, size_t{7}, begin.size() - 1, size_t{4096}}) {
      std::string out;
      HostsBlockFilter f([&](std::string_view s) -> Status {
        out += s;
        return ok();
      });
      for (size_t at = 0; at < c.text.size(); at += size) ASSERT_TRUE(f.feed(std::string_view(c.text).substr(at, size)));
      ASSERT_TRUE(f.finish());
      EXPECT_EQ(f.changes(), *whole != c.text) << c.name << ", pieces of " << size;
      if (f.changes()) {
        EXPECT_TRUE(out == c.want) << c.name << ", pieces of " << size;
      }
    }
  }
}

}  // namespace
}  // namespace torvane::resolver
