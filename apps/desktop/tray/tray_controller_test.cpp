#include "apps/desktop/tray/tray_controller.hpp"

#include <gtest/gtest.h>

namespace torvane::tray {
namespace {

trayMenuLayout withExits(size_t n) {
  trayMenuLayout l;
  l.StatusTitle = "Connected";
  l.ToggleTitle = "Disconnect";
  l.ToggleEnabled = true;
  l.ExitRootEnabled = n > 0;
  for (size_t i = 0; i < n; ++i) l.ExitNodes.push_back({"id" + std::to_string(i), "Exit " + std::to_string(i), i == 0});
  return l;
}

TEST(TrayMenuPlan, FirstOpeningAppliesEverythingSecondNothing) {
  trayMenuLayout initial;
  initial.StatusTitle = "Starting…";
  initial.ToggleTitle = "Connect";
  auto first = planMenu(initial, trayMenuLayout{}, false);
  ASSERT_TRUE(first.status);
  EXPECT_EQ(*first.status, "Starting…");
  EXPECT_EQ(first.detail, std::optional<std::string>(""));
  EXPECT_EQ(first.device, std::optional<std::string>(""));
  EXPECT_TRUE(first.toggleTitle && first.toggleEnabled && first.exitRootEnabled && first.exitToggle);
  EXPECT_EQ(first.slots.size(), kMaxExitSlots) << "every slot hidden on the first opening";
  for (const auto& s : first.slots) EXPECT_FALSE(s.show);

  auto second = planMenu(initial, initial, true);
  EXPECT_FALSE(second.status || second.detail || second.device || second.toggleTitle || second.toggleEnabled ||
               second.exitRootEnabled || second.exitToggle);
  EXPECT_TRUE(second.slots.empty());
}

TEST(TrayMenuPlan, FewerExitsHideOnlyTheSlotsThatWereShown) {
  auto five = withExits(5);
  auto three = withExits(3);
  three.ExitNodes[1].Checked = true;
  auto c = planMenu(three, five, true);
  std::vector<std::pair<size_t, bool>> touched;
  for (const auto& s : c.slots) touched.emplace_back(s.index, s.show);
  EXPECT_EQ(touched, (std::vector<std::pair<size_t, bool>>{{1, true}, {3, false}, {4, false}}));
}

TEST(TrayMenuPlan, TitlesAreCut) {
  auto l = withExits(1);
  l.StatusTitle = std::string(80, 's');
  l.DetailTitle = std::string(80, 'd');
  l.ExitNodes[0].Title = std::string(70, 'e');
  auto c = planMenu(l, trayMenuLayout{}, false);
  EXPECT_EQ(*c.status, std::string(71, 's') + "…");
  EXPECT_EQ(*c.detail, std::string(71, 'd') + "…");
  EXPECT_EQ(c.slots[0].title, std::string(63, 'e') + "…");
}

}  // namespace
}  // namespace torvane::tray
