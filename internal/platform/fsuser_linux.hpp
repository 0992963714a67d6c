// File access with one user's rights alone, for the calling thread only: the thread's
// file-system user and group ids become the user's and its supplementary groups go, so that
// files are opened, followed and created exactly as that user's own program would. What is
// created belongs to the user, and a symbolic link the user planted leads nowhere the user
// could not write anyway. The process's other threads keep their rights throughout.
#pragma once

#include <sys/types.h>

#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::platform {

class UserFileRights {
 public:
  UserFileRights() = default;
  // Gives the thread its own rights back.
  ~UserFileRights();
  UserFileRights(const UserFileRights&) = delete;
  UserFileRights& operator=(const UserFileRights&) = delete;

  // Takes on the user's rights. Nothing changes when the process runs as that user, or
  // without root's privilege: its own rights are then all it may use.
  Status assume(const UserAccount& user);

 private:
  bool assumed_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
};

}  // namespace torvane::platform
