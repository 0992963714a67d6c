// Files inside folders another user controls (a user's home, seen by a root service), each
// relative to a folder held open (dirFd): a symbolic link is never followed, and an open
// never waits (on a FIFO, a device or a lease). `display` names the file in errors;
// ErrNotExist is in the chain when there is no such file. POSIX only.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"

namespace torvane::files {

// The regular file `name` opened with flags (O_RDONLY, O_RDWR | O_CREAT, ...); a link, a FIFO
// or any other kind of file is an error. The descriptor keeps O_NONBLOCK, which changes
// nothing for a regular file.
Result<Fd> openRegularAt(int dirFd, const std::string& name, const std::string& display, int flags,
                         mode_t mode = 0600);
// The whole of the regular file `name`, up to maxBytes.
Result<std::string> readRegularFileAt(int dirFd, const std::string& name, const std::string& display,
                                      size_t maxBytes);
// writeAtomic inside dirFd: a temporary file beside `name`, renamed over it, so that a link or
// a FIFO of that name is replaced rather than followed or opened.
Status writeAtomicAt(int dirFd, const std::string& name, const std::string& display, std::string_view data,
                     const WriteOptions& opts = {});
// The folder `name`, made with mode 0700 first when it is missing and `create` is set.
Result<Fd> openFolderAt(int dirFd, const std::string& name, const std::string& display, bool create);
// The names in the folder, without "." and "..".
Result<std::vector<std::string>> folderEntriesAt(int dirFd, const std::string& display);
// True when `name` is a folder itself, not a link to one.
bool isFolderAt(int dirFd, const std::string& name);

}  // namespace torvane::files
