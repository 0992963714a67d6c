#include "apps/desktop/tray/notifications.hpp"

#include <gtest/gtest.h>

namespace torvane::tray {
namespace {

using ipc::StatusResult;
using namespace std::chrono_literals;

StatusResult conn(const std::string& cs) {
  StatusResult st;
  st.ConnectionState = cs;
  return st;
}

std::vector<std::string> titles(const std::vector<Toast>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.title);
  return out;
}

using Titles = std::vector<std::string>;

TEST(StatusToasts, ConnectionChangesWithCooldown) {
  FakeClock clock;
  StatusToasts t(clock);
  EXPECT_EQ(titles(t.observe(conn("connected"))), Titles{}) << "first reading has no previous state";
  EXPECT_EQ(titles(t.observe(conn("disconnected"))), Titles{"Torvane Disconnected"});
  clock.advance(10s);
  EXPECT_EQ(titles(t.observe(conn("connected"))), Titles{"Torvane Connected"});
  clock.advance(10s);
  // Within 60 s of the last toast of each kind: dropped, and the state still advances.
  EXPECT_EQ(titles(t.observe(conn("disconnected"))), Titles{});
  EXPECT_EQ(titles(t.observe(conn("connected"))), Titles{});
  clock.advance(60s);
  EXPECT_EQ(titles(t.observe(conn("partial"))), Titles{});
  EXPECT_EQ(titles(t.observe(conn("disconnected"))), Titles{"Torvane Disconnected"});
  EXPECT_EQ(titles(t.observe(conn("connecting"))), Titles{});
  clock.advance(61s);
  EXPECT_EQ(titles(t.observe(conn("disconnected"))), Titles{}) << "the tunnel was never up";
}

TEST(StatusToasts, DropAndReturnWithinTheConnectedCooldown) {
  FakeClock clock;
  StatusToasts t(clock);
  (void)t.observe(conn("disconnected"));
  EXPECT_EQ(titles(t.observe(conn("connected"))), Titles{"Torvane Connected"});
  clock.advance(20s);
  EXPECT_EQ(titles(t.observe(conn("disconnected"))), Titles{"Torvane Disconnected"});
  clock.advance(20s);
  EXPECT_EQ(titles(t.observe(conn("connected"))), Titles{});
}

TEST(StatusToasts, UpdateExitSwitchAndAccess) {
  FakeClock clock;
  StatusToasts t(clock);
  StatusResult st = conn("connected");
  st.UpgradeRequired = true;
  st.ExitSwitchNotice = "Switched to Oslo";
  st.ExitSwitchAt = 100;
  st.AccessDenial = ipc::AccessDenialInfo{};
  st.AccessDenial->Reason = "posture_violation";
  st.AccessDenial->Description = "Disk encryption is off";
  auto first = t.observe(st);
  ASSERT_EQ(first.size(), 3u) << "the first reading raises update, exit and access toasts";
  EXPECT_EQ(first[0], (Toast{"Torvane Update Required", "A newer version is required. Please update."}));
  EXPECT_EQ(first[1], (Toast{"Torvane Exit Node", "Switched to Oslo"}));
  EXPECT_EQ(first[2], (Toast{"Torvane Access Blocked", "Disk encryption is off. Open Torvane for remediation steps."}));
  clock.advance(61s);
  EXPECT_EQ(titles(t.observe(st)), Titles{}) << "nothing changed";

  st.AccessDenial->Reason = "posture_warning";
  st.AccessDenial->Description = "";
  auto warn = t.observe(st);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], (Toast{"Torvane Device Posture Warning", "Your device has security warnings."}));
  st.AccessDenial.reset();
  EXPECT_EQ(titles(t.observe(st)), Titles{}) << "warning to nothing raises nothing";

  st.AccessDenial = ipc::AccessDenialInfo{};
  st.AccessDenial->Reason = "posture_quarantine";
  clock.advance(61s);
  auto blocked = t.observe(st);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].message, "Your device does not meet the organization's security requirements.");
  st.AccessDenial.reset();
  EXPECT_EQ(titles(t.observe(st)), Titles{"Torvane Access Restored"});

  st.ExitSwitchAt = 200;
  st.UpgradeRequired = false;
  EXPECT_EQ(titles(t.observe(st)), Titles{"Torvane Exit Node"});
  st.UpgradeRequired = true;
  EXPECT_EQ(titles(t.observe(st)), Titles{"Torvane Update Required"}) << "a new requirement after the cooldown";
  st.UpgradeRequired = false;
  (void)t.observe(st);
  st.UpgradeRequired = true;
  EXPECT_EQ(titles(t.observe(st)), Titles{}) << "again within the cooldown: dropped";
}

TEST(StatusToasts, WebsiteBlocks) {
  FakeClock clock;
  StatusToasts t(clock);
  StatusResult st = conn("connected");
  st.DNSBlock = ipc::DNSBlockNotice{"Example.COM.", "corr-1", "Gambling", "Policy_Block", ""};
  auto first = t.observe(st);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "Torvane Website Blocked");
  EXPECT_EQ(first[0].message,
            "Example.COM. was blocked by your organization's Secure Web policy. Category: Gambling. Reference: corr-1. "
            "Open the blocked browser tab for details.");
  st.DNSBlock = ipc::DNSBlockNotice{"example.com", "corr-2", "", " policy_block ", ""};
  clock.advance(9min);
  EXPECT_TRUE(t.observe(st).empty()) << "same key within 10 minutes";
  clock.advance(1min);
  auto again = t.observe(st);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].message,
            "example.com was blocked by your organization's Secure Web policy. Reference: corr-2. Open the blocked "
            "browser tab for details.");

  struct Case {
    std::optional<ipc::DNSBlockNotice> n;
    bool notify;
    std::string key;
  } cases[] = {
      {std::nullopt, false, ""},
      {ipc::DNSBlockNotice{"a.example", "", "", " DOH_CANARY ", ""}, false, "a.example|doh_canary"},
      {ipc::DNSBlockNotice{"a.example", "", "", "doh_block", ""}, false, "a.example|doh_block"},
      {ipc::DNSBlockNotice{"a.example", "", "", "private_relay_block", ""}, false, "a.example|private_relay_block"},
      {ipc::DNSBlockNotice{" B.Example.. ", "", "", "", ""}, true, "b.example.|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldNotifyDNSBlock(c.n), c.notify) << c.key;
    EXPECT_EQ(dnsBlockNotificationKey(c.n), c.key);
  }
}

}  // namespace
}  // namespace torvane::tray
