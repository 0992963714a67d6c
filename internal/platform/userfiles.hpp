// Files in a user's home folder written on that user's behalf, also by a process that runs as
// root: nothing below the home folder is followed through a symbolic link, folders on the way
// must belong to the user (or root), and what is created belongs to the user. A user who
// controls their home folder can therefore never steer the write to another place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::platform {

class UserFiles {
 public:
  virtual ~UserFiles() = default;
  // relPath is relative to the home folder ("a/b/c", no "." or ".." parts). Missing folders
  // are created with mode 0700; the file is replaced atomically with the given mode.
  virtual Status write(const UserAccount& user, std::string_view relPath, std::string_view data,
                       unsigned mode) = 0;
  // ErrNotExist in the chain when the file (or a folder on the way) does not exist.
  virtual Status remove(const UserAccount& user, std::string_view relPath) = 0;
};

std::shared_ptr<UserFiles> systemUserFiles();

}  // namespace torvane::platform
