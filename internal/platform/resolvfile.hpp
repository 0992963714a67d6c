// The resolver configuration file the system's stub resolver reads (/etc/resolv.conf), which
// the agent replaces while it steers the computer's name queries, and the previous file it
// keeps beside it. What stands at the path may be a regular file or a symbolic link (to a
// resolver daemon's file, say); both are kept and put back as they were. The path may also be
// a file bound over another (as `ip netns exec` gives a namespace its own): then every step
// reads and writes the file it is bound from, which is what each process entering the
// namespace gets, and writes it in place, so that the binding shows the same text. Someone
// who replaces that file (rather than writing into it) leaves the binding showing the old
// one; reading the bound-from file is what sees that replacement at all. Someone who removes
// it leaves the binding as all that shows its text: the steps then read the binding.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace torvane::platform::resolvfile {

// A file far larger than any resolver file: someone else's, whatever it holds, and never read.
inline const Error ErrTooLarge{"file too large to be a resolver file"};

// The file's text, read through links; nullopt when nothing (or a dangling link) is there.
// On this machine a file past the size a resolver file can have fails with ErrTooLarge.
Result<std::optional<std::string>> read(const std::string& path);

// True when anything stands at path, a dangling link included.
Result<bool> present(const std::string& path);

// Makes `previous` what stands at path now (a file or a link, as it is), replacing an older
// `previous`. Nothing at path is an error. Where path is bound over from a file that its
// binding no longer shows, the binding's text is what the namespace reads: the first keep (no
// older `previous`) keeps that too, beside `previous`; a later one repairs the steering, whose
// text the binding shows by then.
Status keep(const std::string& path, const std::string& previous);

// The folder to keep the previous file in: beside the file itself, or, when the file is
// bound over from elsewhere on the root file system, beside the file it is bound from (the
// namespace's own folder below /etc/netns for `ip netns exec`), so that nothing lands in the
// folder the namespace shares with the machine.
std::string keepFolder(const std::string& path);

// Puts a regular file (mode 0644) holding content at path in one step, replacing a link
// rather than writing through it.
Status replace(const std::string& path, std::string_view content);

// Puts `previous` back at path and removes it. A binding that no longer shows the file it is
// bound from is given back the text kept for it, or without one, what that file shows now.
Status restore(const std::string& path, const std::string& previous);

// Removes `previous`, which what stands at path now has outdated, and gives a binding that no
// longer shows the file it is bound from its text back, as restore() does.
Status discard(const std::string& path, const std::string& previous);

// Puts content in the file at path (through a link), keeping its owner and mode. On this
// machine the new text is staged beside the file and renamed over it, so that a kill or a
// power loss at any moment leaves the old text or the new one whole; a link stays a link. A
// file that a binding shows is written in place from the staged copy instead, so that the
// binding stays on it.
Status rewrite(const std::string& path, std::string_view content);

// Takes the next piece of a text written piece by piece.
using PieceSink = std::function<Status(std::string_view piece)>;

// Hands the file at path, read through links as read() does, to `each` a piece at a time, so
// that a file of any size (a hosts file of an ad-blocking list runs to many megabytes) is never
// held whole. False when nothing (or a dangling link) is there. An error of `each` ends the
// reading and is returned.
Result<bool> readPieces(const std::string& path, const PieceSink& each);

// Puts in the file at path, as rewrite() does, what `produce` hands the sink it is given. That
// goes to a staged file first, so that nothing is held whole and the file at path is untouched
// when `produce` fails.
Status rewriteFrom(const std::string& path, const std::function<Status(const PieceSink& sink)>& produce);

// Removes what stands at path; nothing there is no error. A path bound over from elsewhere
// is emptied instead, as it cannot be removed.
Status remove(const std::string& path);

}  // namespace torvane::platform::resolvfile
