#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <sys/time.h>
#include <unistd.h>
#include <utmp.h>

#include "internal/base/files.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::platform {
namespace {

struct Login {
  short type = USER_PROCESS;
  std::string line, user, host;
  pid_t pid = ::getpid();
  long when = 1000;
};

class ConsoleUserTest : public ::testing::Test {
 protected:
  files::TempDir dir;
  ConsoleUserSources sources{dir.file("seat0"), dir.file("utmp"), dir.file("active")};

  void writeUtmp(const std::vector<Login>& logins) {
    std::ofstream out(sources.utmp, std::ios::binary);
    for (const auto& l : logins) {
      struct utmp rec {};
      rec.ut_type = l.type;
      rec.ut_pid = l.pid;
      std::strncpy(rec.ut_line, l.line.c_str(), sizeof rec.ut_line);
      std::strncpy(rec.ut_user, l.user.c_str(), sizeof rec.ut_user);
      std::strncpy(rec.ut_host, l.host.c_str(), sizeof rec.ut_host);
      rec.ut_tv.tv_sec = static_cast<int32_t>(l.when);
      out.write(reinterpret_cast<const char*>(&rec), sizeof rec);
    }
  }
  Result<UserAccount> active() { return systemConsoleUsers(sources)->activeUser(); }
};

TEST_F(ConsoleUserTest, NobodyAtTheConsole) {
  auto u = active();
  ASSERT_FALSE(u);
  EXPECT_TRUE(errors::is(u.error(), ErrNoConsoleSession));
  EXPECT_EQ(u.error().message(), "no active interactive Windows session");
}

TEST_F(ConsoleUserTest, LogindSeatNamesTheActiveUser) {
  ASSERT_TRUE(files::writeAtomic(sources.logindSeat, "# logind\nACTIVE=c2\nACTIVE_UID=0\nSESSIONS=c2\n"));
  auto u = active();
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->name, "root");
  EXPECT_EQ(u->idText(), "0");
  EXPECT_EQ(u->home, "/root");
}

TEST_F(ConsoleUserTest, SeatWithoutActiveSessionFallsBackToUtmp) {
  ASSERT_TRUE(files::writeAtomic(sources.logindSeat, "SESSIONS=\n"));
  auto u = active();
  EXPECT_FALSE(u);
}

TEST_F(ConsoleUserTest, UtmpCountsOnlyLiveLocalLogins) {
  struct Case {
    const char* name;
    std::vector<Login> logins;
    std::string activeVT;
    std::string want;  // empty: nobody
  };
  const std::vector<Case> cases = {
      {"remote login on a pseudo-terminal", {{USER_PROCESS, "pts/0", "root", "192.0.2.7"}}, "", ""},
      {"terminal emulator on the display", {{USER_PROCESS, "pts/1", "root", ":0"}}, "", ""},
      {"virtual console", {{USER_PROCESS, "tty1", "root", ""}}, "", "root"},
      {"graphical display", {{USER_PROCESS, ":0", "nobody", ":0"}}, "", "nobody"},
      {"ended login", {{DEAD_PROCESS, "tty1", "root", ""}}, "", ""},
      {"login whose process is gone", {{USER_PROCESS, "tty1", "root", "", 0x3fffffff}}, "", ""},
      {"most recent wins", {{USER_PROCESS, "tty1", "root", "", ::getpid(), 10}, {USER_PROCESS, "tty2", "nobody", "", ::getpid(), 20}}, "", "nobody"},
      {"the terminal on screen wins", {{USER_PROCESS, "tty1", "root", "", ::getpid(), 10}, {USER_PROCESS, "tty2", "nobody", "", ::getpid(), 20}}, "tty1", "root"},
  };
  for (const auto& c : cases) {
    writeUtmp(c.logins);
    ASSERT_TRUE(files::writeAtomic(sources.activeVT, c.activeVT + "\n"));
    auto u = active();
    if (c.want.empty()) {
      EXPECT_TRUE(errors::is(u, ErrNoConsoleSession)) << c.name;
    } else {
      ASSERT_TRUE(u) << c.name << ": " << u.error().message();
      EXPECT_EQ(u->name, c.want) << c.name;
    }
  }
}

TEST(ConsoleUser, ProcessUser) {
  auto users = systemConsoleUsers();
  auto self = users->processUser();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_EQ(users->processIsPrivileged(), ::geteuid() == 0);
  EXPECT_FALSE(lookupUser(0x7ffffff0));
}

// An id text names an account by its uid, as idText writes it.
TEST(ConsoleUser, LookupByIdText) {
  auto self = lookupUserByIdText(std::to_string(::geteuid()));
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->uid, ::geteuid());
  auto unknown = lookupUserByIdText("2147483632");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().is(ErrInvalidUserId)) << unknown.error().message();
  for (const char* bad : {"", "-1", "+0", "1000x", "S-1-5-18", "4294967296"}) {
    auto r = lookupUserByIdText(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrInvalidUserId)) << bad << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace torvane::platform
