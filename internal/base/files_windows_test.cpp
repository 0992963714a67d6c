// Owner-only on Windows: the mode the Linux side checks becomes an access list there.
#include "internal/base/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/win32_windows.hpp"

#include <aclapi.h>
#include <sddl.h>

namespace torvane::files {
namespace {

// The entries of a path's access list as SDDL, and whether it is protected from inheritance.
struct Access {
  std::string sddl;
  bool isProtected = false;
};

Access accessOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::wstring wide = win32::widen(path);
  Access a;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no access list for " << path;
    return a;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  a.isProtected = (control & SE_DACL_PROTECTED) != 0;
  LPWSTR text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    a.sddl = win32::narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return a;
}

TEST(Files, OwnerOnlyIsAProtectedListOfTheUserAlone) {
  if (win32::runningUnderWine()) GTEST_SKIP() << "needs real Windows: Wine does not keep files' access lists";
  const std::string sid = win32::currentUserSid().value_or("");
  ASSERT_FALSE(sid.empty());
  TempDir dir;
  const std::string atomic = dir.file("state.json"), owned = dir.file("support.zip"), secrets = dir.file("keys");
  const std::string wide = dir.file("shared.txt");
  ASSERT_TRUE(writeAtomic(atomic, "x", {.mode = 0600}));
  ASSERT_TRUE(writeAtomic(wide, "x", {.mode = 0644}));
  ASSERT_TRUE(writeAtomic(owned, "old", {.mode = 0644}));
  auto f = OwnerOnlyFile::create(owned);  // an existing, wider file is narrowed
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write("new"));
  ASSERT_TRUE(f->close());
  ASSERT_TRUE(ensureOwnerOnlyDir(secrets));
  for (const auto& path : {atomic, owned, secrets}) {
    const Access a = accessOf(path);
    EXPECT_TRUE(a.isProtected) << path << ": " << a.sddl;
    EXPECT_NE(a.sddl.find(sid), std::string::npos) << path << ": " << a.sddl;
    EXPECT_EQ(std::count(a.sddl.begin(), a.sddl.end(), '('), 1) << path << ": " << a.sddl;
  }
  EXPECT_FALSE(accessOf(wide).isProtected) << "a shared mode keeps the folder's inherited list";
  EXPECT_EQ(readFile(owned).value_or(""), "new");
}

}  // namespace
}  // namespace torvane::files
