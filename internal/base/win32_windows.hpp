// What the kit's and the platform layer's Windows files share: UTF-8 <-> UTF-16 for the
// wide API, Windows error codes turned into the errno values our errors are built from, a
// handle owner, and the owner-only access list that stands in for mode 0600/0700.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"

namespace torvane::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The errno value nearest to a Windows error code (ENOENT for a missing file or folder, EEXIST,
// EACCES, EBUSY for a sharing violation, ...), so that ErrNotExist and its kin reach callers
// as they do on Linux; EIO when none fits.
int errnoFrom(DWORD code);
// "<what>: <reason>" with the sentinel of errnoFrom(code) in its chain.
Error systemError(std::string_view what, DWORD code);

// Owns a kernel handle (files, processes, pipes, jobs, events) and closes it once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Owns an open registry key and closes it once.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// A security descriptor whose protected access list grants the process's own user alone full
// access (inherited by what a folder holds): the Windows form of an owner-only mode.
class OwnerOnlySecurity {
 public:
  static Result<OwnerOnlySecurity> forCurrentUser();
  // The owner-only list when a POSIX mode gives nothing to group and others; none otherwise
  // (what is created then takes its folder's inherited list).
  static Result<std::optional<OwnerOnlySecurity>> forMode(unsigned mode);
  // For CreateFileW and CreateDirectoryW: the list of `security`, or the inherited one.
  static SECURITY_ATTRIBUTES attributesOf(const std::optional<OwnerOnlySecurity>& security) {
    return security ? security->attributes() : SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  }
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(OwnerOnlySecurity&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = delete;
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;

  // For CreateFileW and CreateDirectoryW.
  SECURITY_ATTRIBUTES attributes() const { return {sizeof(SECURITY_ATTRIBUTES), sd_, FALSE}; }
  // Replaces the access list of an existing file or folder with this one.
  Status applyTo(const std::string& path) const;

 private:
  explicit OwnerOnlySecurity(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// True under Wine, which runs our Windows binaries on Linux but does not enforce everything
// Windows does (files' and pipes' access lists): tests of those skip there.
bool runningUnderWine();

// The process token user's SID in string form ("S-1-5-18" for the service).
Result<std::string> currentUserSid();

}  // namespace torvane::win32
