#include "internal/ipc/methods.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/server.hpp"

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

// Each method reaches the handler's operation of its own name, given a payload that passes
// every check of the server.
TEST(MethodTable, EachMethodReachesItsOwnOperation) {
  FakeHandler h;
  auto logger = log::New("error");
  const Json payload = {{"gateway_id", "g"}, {"token", "t"}, {"account_id", "a"}, {"region", "r"}};
  size_t served = 0;
  for (const auto& m : kMethods) {
    if (m.name == method::Ping.name) continue;
    Request req;
    req.ID = "1";
    req.Method = std::string(m.name);
    req.Payload = payload;
    auto line = answerLine(marshal(req), &h, false, Context::background(), Caller{}, *logger);
    EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << m.name << ": " << line;
    auto last = h.last();
    ASSERT_TRUE(last) << m.name;
    EXPECT_EQ(last->method, m.name);
    ++served;
  }
  EXPECT_EQ(served, h.calls().size());
}

}  // namespace
}  // namespace torvane::ipc
