#include "internal/cli/login.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/testing.hpp"
#include "internal/cli/app_testing.hpp"
#include "internal/cli/prompt.hpp"

namespace torvane::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string writeFile(const files::TempDir& dir, const std::string& name, const std::string& content) {
  const std::string p = dir.file(name);
  std::ofstream(p) << content;
  return p;
}

TEST(EnrollToken, Sources) {
  files::TempDir dir("kelvoctl-test");
  const std::string good = writeFile(dir, "tok", "  secret-file-token\n");
  const std::string blank = writeFile(dir, "blank", "\n");
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct Case {
    std::string token, file, envToken, stdinText;
    bool noStdin;
    std::string want, wantErr;
  } cases[] = {
      {" T1 ", "", "", "", false, "T1", ""},
      {"   ", "", "from-env", "", false, "from-env", ""},
      {"", "", " \t ", "", false, "", ""},
      {"T1", good, "", "", false, "", "--token and --token-file are mutually exclusive"},
      {"", good, "env", "", false, "secret-file-token", ""},
      {"", "-", "", "  piped\n", false, "piped", ""},
      {"", "-", "", "", true, "", "read enrollment token: no stdin"},
      {"", "-", "", " \n", false, "", "enrollment token from stdin is empty"},
      {"", " " + blank + " ", "", "", false, "", "enrollment token from " + blank + " is empty"},
      {"", dir.path() + "/missing", "", "", false, "",
       "read enrollment token: open " + dir.path() + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    env.clear();
    if (!c.envToken.empty()) env["TORVANE_ENROLL_TOKEN"] = c.envToken;
    std::istringstream in(c.stdinText);
    auto r = resolveEnrollToken(c.token, c.file, getenv, c.noStdin ? nullptr : &in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.wantErr);
    }
  }
  // Only the first 8192 bytes are read.
  std::istringstream big(std::string(10000, 'x'));
  auto r = resolveEnrollToken("", "-", getenv, &big);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), maxEnrollTokenBytes);
}

TEST(DeviceURL, CodeIsEscaped) {
  ipc::LoginStartResult r;
  EXPECT_EQ(deviceLoginURL(r), "");
  r.UserCodeURL = "https://console.example/device";
  EXPECT_EQ(deviceLoginURL(r), "https://console.example/device");
  r.DeviceCode = "ABCD-1234";
  EXPECT_EQ(deviceLoginURL(r), "https://console.example/device?code=ABCD-1234");
  r.DeviceCode = "a&b=c d";
  EXPECT_EQ(deviceLoginURL(r), "https://console.example/device?code=a%26b%3Dc%20d");
}

TEST(OpenBrowser, OnlyHTTPS) {
  EXPECT_EQ(openBrowser("").error().message(), "sign-in URL is empty");
  for (std::string bad : {"file:///etc/passwd", "http://console.example/device", "javascript:alert(1)",
                          "-https://x", "smb://host/share"}) {
    auto st = openBrowser(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().message(), "not an https address") << bad;
  }
}

TEST(Login, TokenAndOIDC) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string call;
  } cases[] = {
      {{"login", "--token", " T1 "}, {}, "StartTokenLogin T1"},
      {{"login"}, {{"TORVANE_ENROLL_TOKEN", "E1"}}, "StartTokenLogin E1"},
      {{"login", "--oidc-token", "O1"}, {{"TORVANE_ENROLL_TOKEN", "E1"}}, "StartTokenLogin E1"},
      {{"login", "--oidc-token", " O1", "--tenant", "t9"}, {{"TORVANE_ENROLL_TOKEN", " "}}, "StartOIDCLogin  O1 t9"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env = c.env;
    h.daemon->loginStart.AutoLoginSucceeded = true;
    h.daemon->loginStatus = {true, "agent-1", "t", "Example", "ada@example.com", ""};
    const auto r = h.run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(h.daemon->calls.size(), 2u);
    EXPECT_EQ(h.daemon->calls[0], c.call);
    EXPECT_EQ(h.daemon->calls[1], "LoginStatus");
    const std::string kind = c.call.starts_with("StartOIDC") ? "OIDC" : "token";
    EXPECT_EQ(r.out, "✓ " + kind + " login successful\n✓ Signed in as ada@example.com · Example\n");
  }
  Harness h;
  h.daemon->loginStatus.Error = "enrollment token expired";
  auto r = h.run({"--json", "login", "--token=T"});
  EXPECT_EQ(r.code, 0);
  auto j = json::parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["authorized"], false);

  h.daemon->errors.emplace("StartTokenLogin", Error("invalid enrollment token"));
  r = h.run({"login", "--token=T"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: invalid enrollment token\n");
}

TEST(Login, DeviceFlowHeadlessWaitsForApproval) {
  Harness h;
  h.daemon->loginStart = {"https://console.example/device", "WXYZ-0001", 10min, 1ms, false};
  h.daemon->loginStatusSequence = {ipc::LoginStatusResult{}, std::unexpected(Error("busy")), ipc::LoginStatusResult{}};
  h.daemon->loginStatus = {true, "agent-7", "", "", "", ""};
  const auto r = h.run({"login", "--headless"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Sign in to Torvane\n\nOpen this URL in your browser:\nhttps://console.example/device?code=WXYZ-0001\n\n"
            "Your code: WXYZ-0001\n✓ Signed in as agent-7\n");
  EXPECT_EQ(h.daemon->calls.size(), 5u);  // StartLogin and four polls
}

// Holds what is written until the stream is flushed, as the output to a file or a pipe does.
class HeldUntilFlush : public std::streambuf {
 public:
  std::string flushed;

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    flushed += pending_;
    pending_.clear();
    return 0;
  }

 private:
  std::string pending_;
};

// With the output going to a file or a pipe, what the user needs to approve the sign-in has
// left kelvoctl before it starts waiting for that approval.
TEST(Login, DeviceFlowShowsTheWayToApproveBeforeWaiting) {
  struct Case {
    const char* name;
    bool tty;
    std::vector<std::string> args;
    std::function<Status(const std::string&)> openURL;
    const char* want;
  } cases[] = {
      {"the card", false, {"login"}, nullptr, "Your code: C1\n"},
      {"the manual address", true, {"--plain", "login"}, [](const std::string&) -> Status { return fail("no display"); },
       "Open this URL manually:\nhttps://console.example/device?code=C1\n"},
      {"the browser note", true, {"--plain", "login"}, [](const std::string&) { return Status{}; },
       "A browser window was opened to finish signing in.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldUntilFlush out;
    Harness h;
    h.outBuf = &out;
    h.tty = c.tty;
    h.openURL = c.openURL;
    h.daemon->loginStart = {"https://console.example/device", "C1", 10min, 1ms, false};
    h.daemon->loginStatus.Authorized = true;
    std::optional<std::string> seenAtFirstPoll;
    h.daemon->onLoginStatus = [&] {
      if (!seenAtFirstPoll) seenAtFirstPoll = out.flushed;
    };
    EXPECT_EQ(h.run(c.args).code, 0);
    ASSERT_TRUE(seenAtFirstPoll.has_value());
    EXPECT_THAT(*seenAtFirstPoll, HasSubstr(c.want));
  }
}

TEST(Login, DeviceFlowOnAConsoleOpensTheBrowser) {
  Harness h;
  h.tty = true;
  std::string opened;
  h.openURL = [&](const std::string& url) {
    opened = url;
    return Status{};
  };
  h.daemon->loginStart = {"https://console.example/device", "C1", 0ns, 1ms, false};
  h.daemon->loginStatus.Authorized = true;
  h.daemon->loginStatus.Email = "ada@example.com";
  auto r = h.run({"--plain", "login"});
  EXPECT_EQ(opened, "https://console.example/device?code=C1");
  EXPECT_EQ(r.out, "A browser window was opened to finish signing in.\n✓ Signed in as ada@example.com\n");

  h.openURL = [](const std::string& url) { return openBrowser(url); };
  h.daemon->loginStart.UserCodeURL = "file:///etc/passwd";
  r = h.run({"--plain", "login"});
  EXPECT_EQ(r.out,
            "Could not open a browser (not an https address). Open this URL manually:\nfile:///etc/passwd?code=C1\n"
            "✓ Signed in as ada@example.com\n");
}

TEST(Login, DeviceFlowEndsOnTimeoutOrCancel) {
  Harness h;
  h.now = [] { return std::chrono::system_clock::now(); };
  h.daemon->loginStart = {"https://console.example/device", "C1", 1ns, 1ms, false};
  auto r = h.run({"login"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: login timed out — run kelvoctl login to try again\n");

  Harness c;
  c.daemon->loginStart = {"https://console.example/device", "C1", 10min, 20s, false};
  auto [ctx, cancel] = withCancel(Context::background());
  c.ctx = ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  r = c.run({"--rich", "login", "--headless"});
  canceller.join();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(stripSGR(r.err), HasSubstr("error: login canceled before it was approved"));
  EXPECT_THAT(stripSGR(r.out), HasSubstr("\r⠋ waiting for approval…\r\x1b[K"));
  EXPECT_THAT(stripSGR(r.out), HasSubstr("╭"));
}

TEST(Login, JSONModePrintsThePlainCardThenTheAcknowledgement) {
  Harness h;
  h.tty = true;
  h.daemon->loginStart = {"https://console.example/device", "C1", 0ns, 1ms, false};
  h.daemon->loginStatus.Authorized = true;
  h.daemon->loginStatus.AgentID = "agent-1";
  const auto r = h.run({"--json", "login"});
  EXPECT_THAT(r.out, HasSubstr("Your code: C1\n{\"message\":\"Signed in as agent-1\",\"ok\":true}\n"));
  EXPECT_EQ(r.out.find("\x1b"), std::string::npos);
}

TEST(PickAccount, ArgumentsPromptAndRefusals) {
  ipc::AccountSummary a, b;
  a.ID = "a1";
  a.UserEmail = "ada@example.com";
  a.OrgName = "Example";
  a.Active = true;
  b.ID = "b2";

  Harness h;
  auto r = h.run({"accounts", "switch"});
  EXPECT_EQ(r.err, "error: no accounts enrolled\n");
  h.daemon->accounts.Accounts = {a, b};
  r = h.run({"accounts", "switch"});
  EXPECT_EQ(r.err, "error: account id required (non-interactive); see: kelvoctl accounts list\n");
  h.tty = true;
  r = h.run({"--json", "accounts", "remove"});
  EXPECT_EQ(r.err, "error: account id required (non-interactive); see: kelvoctl accounts list\n");

  std::vector<SelectOption> offered;
  std::string title;
  h.select = [&](const std::string& t, const std::vector<SelectOption>& o, const Theme&) -> Result<std::string> {
    title = t;
    offered = o;
    return o[1].value;
  };
  h.daemon->calls.clear();
  r = h.run({"--plain", "accounts", "switch", ""});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(title, "Switch to which account?");
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].label, "ada@example.com · Example (active)");
  EXPECT_EQ(offered[1].label, "b2");
  EXPECT_EQ(h.daemon->calls.back(), "SwitchAccount b2");

  h.select = [](const std::string&, const std::vector<SelectOption>&, const Theme&) -> Result<std::string> {
    return std::unexpected(ErrUserAborted);
  };
  r = h.run({"accounts", "remove"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: user aborted\n");
}

TEST(Keys, Decoder) {
  struct Case {
    std::string input;
    std::vector<Key> want;
    std::string pending;
  } cases[] = {
      {"\x1b[A\x1b[B", {Key::Up, Key::Down}, ""},
      {"\x1bOA\x1bOB", {Key::Up, Key::Down}, ""},
      {"jk\r", {Key::Down, Key::Up, Key::Enter}, ""},
      {"\x03", {Key::Abort}, ""},
      {"\x1b", {Key::Abort}, ""},
      {"q", {Key::Abort}, ""},
      {"\x1b[", {}, "\x1b["},
      {"\x1b[1;5A", {Key::Other}, ""},
      {"\x1b[H\x1b[4~x", {Key::Home, Key::End, Key::Other}, ""},
  };
  for (const auto& c : cases) {
    std::string pending;
    EXPECT_EQ(decodeKeys(pending, c.input), c.want);
    EXPECT_EQ(pending, c.pending);
  }
  std::string pending = "\x1b[";
  EXPECT_EQ(decodeKeys(pending, "B"), std::vector<Key>{Key::Down}) << "a sequence split across reads";
}

}  // namespace
}  // namespace torvane::cli
