#include "internal/ipc/methods.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace torvane::ipc {
namespace {

TEST(MethodTable, NamesAreUniqueAndExact) {
  std::set<std::string_view> names;
  for (const auto& m : kMethods) EXPECT_TRUE(names.insert(m.name).second) << m.name;
  EXPECT_NE(findMethod("GetStatus"), nullptr);
  EXPECT_EQ(findMethod("getstatus"), nullptr);
  EXPECT_EQ(findMethod("GetStatus "), nullptr);
  EXPECT_EQ(findMethod(""), nullptr);
}

TEST(MethodTable, ReadOnlySetIsTheReadersAndFarwayStatus) {
  std::set<std::string_view> readOnly;
  for (const auto& m : kMethods) {
    if (m.readOnly) readOnly.insert(m.name);
  }
  EXPECT_EQ(readOnly, (std::set<std::string_view>{"ping", "GetStatus", "LoginStatus", "GetLogs", "GetSettings",
                                                  "FarwayStatus"}));
  EXPECT_FALSE(isReadOnlyMethod("Start"));
  EXPECT_FALSE(isReadOnlyMethod("getstatus"));
  EXPECT_FALSE(isReadOnlyMethod("NoSuchMethod"));
}

TEST(MethodTable, ChecksAndAnswersWithoutHandler) {
  struct Case {
    std::string_view method;
    std::string_view check;
    NoHandlerAnswer answer;
    std::string_view error;
  };
  const Case cases[] = {
      {"ping", "", NoHandlerAnswer::Pong, ""},
      {"GetStatus", "", NoHandlerAnswer::EmptyResult, ""},
      {"LoginStatus", "", NoHandlerAnswer::EmptyResult, ""},
      {"ListAccounts", "", NoHandlerAnswer::EmptyResult, ""},
      {"StartLogin", "", NoHandlerAnswer::LoginPlaceholder, ""},
      {"Failover", "missing gateway_id", NoHandlerAnswer::Error, "no handler"},
      {"StartTokenLogin", "missing token", NoHandlerAnswer::Error, "no handler"},
      {"StartOIDCLogin", "missing token", NoHandlerAnswer::Error, "no handler"},
      {"SwitchAccount", "missing account_id", NoHandlerAnswer::Error, "no handler"},
      {"RemoveAccount", "missing account_id", NoHandlerAnswer::Error, "no handler"},
      {"SelectExitNode", "", NoHandlerAnswer::Error, "no handler"},
      {"InstallUpdate", "", NoHandlerAnswer::Error, "self-update not supported"},
      {"CheckForUpdate", "", NoHandlerAnswer::Error, "self-update not supported"},
      {"CancelUpdate", "", NoHandlerAnswer::Error, "self-update not supported"},
      {"FarwayStatus", "", NoHandlerAnswer::Error, "farway not supported by this agent"},
      {"FarwayEnroll", "", NoHandlerAnswer::Error, "farway not supported"},
      {"FarwaySwitchRegion", "missing region", NoHandlerAnswer::Error, "farway not supported"},
      {"FarwayRevoke", "", NoHandlerAnswer::Error, "farway not supported"},
  };
  for (const auto& c : cases) {
    const MethodSpec* m = findMethod(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    EXPECT_EQ(m->check, c.check) << c.method;
    EXPECT_EQ(m->noHandler, c.answer) << c.method;
    EXPECT_EQ(m->noHandlerError, c.error) << c.method;
  }
}

}  // namespace
}  // namespace torvane::ipc
