#include "internal/base/win32_windows.hpp"

#include <aclapi.h>
#include <winioctl.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/platform/userfiles.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kEntry = "AppData/Roaming/Torvane/entry.txt";

// The process's own user, with a scratch folder for a profile.
class OwnUserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sid = win32::currentUserSid();
    ASSERT_TRUE(sid) << sid.error().message();
    user = UserAccount{1000, 1000, "me", dir.path(), *sid};
  }
  std::string pathOf(std::string_view rel) const {
    std::string out = dir.path() + "\\" + std::string(rel);
    for (auto& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
  }
  files::TempDir dir;
  UserAccount user;
};

bool isLink(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win32::widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::wstring fullPath(const std::string& path) {
  const std::wstring wide = win32::widen(path);
  std::wstring out(MAX_PATH * 2, L'\0');
  const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
  out.resize(n);
  return out;
}

// A junction at `link` (an empty folder made here) to the folder `target`, the link an
// unprivileged user can make on Windows.
void makeJunction(const std::string& link, const std::string& target) {
  const std::wstring where = fullPath(link);
  if (!::CreateDirectoryW(where.c_str(), nullptr)) return;
  win32::Handle h(::CreateFileW(where.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return;
  const std::wstring print = fullPath(target);
  const std::wstring subst = L"\\??\\" + print;
  // The mount point record: tag, data length, reserved, then four offsets and lengths (bytes)
  // of the substitute and print names in the path buffer that follows, each ending in a NUL.
  std::vector<unsigned char> buf(16 + (subst.size() + print.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t v) {
    const auto x = static_cast<uint16_t>(v);
    std::memcpy(buf.data() + at, &x, 2);
  };
  const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, subst.size() * sizeof(wchar_t));
  put16(12, (subst.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16, subst.c_str(), (subst.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (subst.size() + 1) * sizeof(wchar_t), print.c_str(), (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  ::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                    &returned, nullptr);
}

// The names a folder holds.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW(win32::widen(folder + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  // The test folders hold a handful of names; the bound keeps a listing that never ends from
  // holding the test.
  constexpr int kMaxNames = 10000;
  for (int listed = 0; listed < kMaxNames; ++listed) {
    const std::string name = win32::narrow(found.cFileName);
    if (name != "." && name != "..") out.push_back(name);
    if (!::FindNextFileW(h, &found)) break;
  }
  ::FindClose(h);
  return out;
}

// The SIDs a protected access list of `path` grants, in SDDL form; empty when none is stored.
std::string accessListOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = win32::widen(path);
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  LPWSTR text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = win32::narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

TEST_F(OwnUserFiles, WritesReplacesAndRemoves) {
  auto uf = systemUserFiles();
  ASSERT_TRUE(uf->write(user, kEntry, "first\n", 0644));
  EXPECT_EQ(*files::readFile(pathOf(kEntry)), "first\n");
  ASSERT_TRUE(uf->write(user, kEntry, "second", 0600)) << "replacing";
  EXPECT_EQ(*files::readFile(pathOf(kEntry)), "second");
  ASSERT_TRUE(uf->remove(user, kEntry));
  EXPECT_FALSE(files::exists(pathOf(kEntry)));
  EXPECT_TRUE(errors::is(uf->remove(user, kEntry), ErrNotExist));
  EXPECT_TRUE(errors::is(uf->remove(user, "Missing/entry.txt"), ErrNotExist));
  // Nothing but the entry's folders is left behind: no temporary file.
  EXPECT_TRUE(entriesOf(pathOf("AppData/Roaming/Torvane")).empty());
}

// Wine does not keep the list it is given: it answers with one made from the file's Unix mode
// (the owner and SYSTEM, never protected), so what the list grants can be read back on Windows
// alone.
TEST_F(OwnUserFiles, OwnerOnlyModeGivesAProtectedListOfUserSystemAndAdministrators) {
  if (win32::runningUnderWine()) GTEST_SKIP() << "Wine rebuilds access lists from Unix modes";
  ASSERT_TRUE(systemUserFiles()->write(user, kEntry, "x", 0600));
  for (const std::string& path : {pathOf(kEntry), pathOf("AppData"), pathOf("AppData/Roaming/Torvane")}) {
    const std::string dacl = accessListOf(path);
    EXPECT_TRUE(dacl.starts_with("D:P")) << path << ": " << dacl;
    EXPECT_NE(dacl.find(user.sid), std::string::npos) << path << ": " << dacl;
    EXPECT_EQ(dacl.find(";WD)"), std::string::npos) << path << ": " << dacl;
    EXPECT_EQ(dacl.find(";BU)"), std::string::npos) << path << ": " << dacl;
  }
}

// A folder on the way that is a link elsewhere is refused, and nothing lands where it points.
TEST_F(OwnUserFiles, LinkedFolderIsNotFollowed) {
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_TRUE(::CreateDirectoryW(win32::widen(elsewhere).c_str(), nullptr));
  const std::string link = pathOf("AppData");
  makeJunction(link, elsewhere);
  if (!isLink(link)) {
    ::CreateSymbolicLinkW(win32::widen(link).c_str(), fullPath(elsewhere).c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  }
  if (!isLink(link)) GTEST_SKIP() << "neither a junction nor a symbolic link can be made here";
  auto st = systemUserFiles()->write(user, kEntry, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not followed"), std::string::npos) << st.error().message();
  EXPECT_FALSE(files::exists(elsewhere + "/Roaming"));
}

TEST_F(OwnUserFiles, LinkedFileIsReplacedNotFollowed) {
  const std::string victim = dir.file("victim");
  ASSERT_TRUE(files::writeAtomic(victim, "precious", {.mode = 0600}));
  ASSERT_TRUE(systemUserFiles()->write(user, kEntry, "first", 0600));
  ASSERT_TRUE(files::remove(pathOf(kEntry)));
  ::CreateSymbolicLinkW(win32::widen(pathOf(kEntry)).c_str(), fullPath(victim).c_str(),
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Wine 8's CreateSymbolicLinkW reports success and makes nothing.
  if (!isLink(pathOf(kEntry))) GTEST_SKIP() << "a symbolic link to a file cannot be made here";
  ASSERT_TRUE(systemUserFiles()->write(user, kEntry, "new", 0600));
  EXPECT_EQ(*files::readFile(victim), "precious");
  EXPECT_FALSE(isLink(pathOf(kEntry)));
  EXPECT_EQ(*files::readFile(pathOf(kEntry)), "new");
}

TEST_F(OwnUserFiles, RefusesPathsLeavingTheProfile) {
  for (std::string_view bad : {"", "../x", "a/../../x", "/Windows/win.ini", "a//b", "./x", "a\\..\\..\\x",
                               "C:x", "entry.txt:stream", "a/C:/x"}) {
    EXPECT_FALSE(systemUserFiles()->write(user, bad, "x", 0644)) << bad;
  }
  EXPECT_TRUE(entriesOf(dir.path()).empty());
}

// The scratch profile belongs to the process's user; written for another account it is a
// folder that account does not own.
TEST_F(OwnUserFiles, FolderOfAnotherAccountIsRefused) {
  UserAccount other{4242, 4242, "other", dir.path(), "S-1-5-21-1-2-3-4242"};
  auto st = systemUserFiles()->write(other, kEntry, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("owned by " + user.sid), std::string::npos) << st.error().message();
  EXPECT_TRUE(entriesOf(dir.path()).empty());
}

TEST(UserFiles, AccountWithoutProfileIsRefused) {
  UserAccount nobody{7, 7, "nobody", "", "S-1-5-21-1-2-3-4242"};
  auto st = systemUserFiles()->write(nobody, "x.txt", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no home folder"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace torvane::platform
