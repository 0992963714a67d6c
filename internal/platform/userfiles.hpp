// Files in a user's home folder written on that user's behalf, also by a process that runs as
// root: with the user's own rights alone, as the user's own program would write them, so that
// what is created is the user's from the start and nothing is given away by its name. Nothing
// below the home folder is followed through a symbolic link, and folders on the way must
// belong to the user (or root). A user who controls their home folder can therefore never
// steer the write to another place, nor have root hand them a file that is not theirs.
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
