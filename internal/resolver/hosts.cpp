// The block of host records an earlier form of the agent kept in the system's hosts file,
// taken out again. Hosts files of ad-blocking lists run to many megabytes, so the file is
// read in pieces and what is kept is written as it comes: no text is held whole.
#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/platform/resolvfile.hpp"
#include "internal/resolver/resolver.hpp"

namespace torvane::resolver {

namespace {

constexpr std::string_view kUnterminated = "managed records begin without an end marker; file left unchanged";

}  // namespace

HostsBlockFilter::HostsBlockFilter(Sink out) : out_(std::move(out)) {}

Status HostsBlockFilter::emit(std::string_view s) {
  if (s.empty()) return ok();
  kept_ = true;
  keptFeed_ = s.back() == '\n';
  if (!out_) return ok();
  return out_(s);
}

void HostsBlockFilter::lookForBegin(std::string_view piece) {
  if (sawBegin_) return;
  // The marker may straddle two pieces: the end of the last one is kept for that.
  const size_t keep = kHostsBegin.size() - 1;
  std::string joint = seam_ + std::string(piece.substr(0, std::min(piece.size(), keep)));
  if (joint.find(kHostsBegin) != std::string::npos || piece.find(kHostsBegin) != std::string_view::npos) {
    sawBegin_ = true;
    seam_.clear();
    return;
  }
  if (piece.size() >= keep) {
    seam_ = std::string(piece.substr(piece.size() - keep));
  } else {
    seam_ += piece;
    if (seam_.size() > keep) seam_.erase(0, seam_.size() - keep);
  }
}

Status HostsBlockFilter::feed(std::string_view piece) {
  lookForBegin(piece);
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    if (auto st = addToLine(piece.substr(0, nl)); !st) return st;
    if (nl == std::string_view::npos) break;
    if (auto st = endLine(true); !st) return st;
    piece.remove_prefix(nl + 1);
  }
  return ok();
}

Status HostsBlockFilter::addToLine(std::string_view part) {
  if (!long_) {
    if (line_.size() + part.size() <= kMaxJudgedLine) {
      line_ += part;
      return ok();
    }
    // Far longer than a marker line: it is passed on (or dropped) as it comes, unjudged.
    long_ = true;
    keepLong_ = !inBlock_;
    if (!keepLong_) dropped_ = true;
    const std::string head = std::exchange(line_, {});
    if (keepLong_) {
      if (auto st = emit(head); !st) return st;
    }
  }
  if (keepLong_) return emit(part);
  return ok();
}

Status HostsBlockFilter::endLine(bool withFeed) {
  const std::string_view feedText = withFeed ? "\n" : "";
  if (long_) {
    long_ = false;
    return keepLong_ ? emit(feedText) : ok();
  }
  const std::string line = std::exchange(line_, {});
  const std::string_view t = text::trimSpace(line);
  if (t == kHostsBegin || t == kHostsEnd || inBlock_) {
    if (t == kHostsBegin) inBlock_ = true;
    if (t == kHostsEnd) inBlock_ = false;
    dropped_ = true;
    return ok();
  }
  if (auto st = emit(line); !st) return st;
  return emit(feedText);
}

Status HostsBlockFilter::finish() {
  if (long_ || !line_.empty()) {
    if (auto st = endLine(false); !st) return st;
  }
  if (kept_ && !keptFeed_) return emit("\n");
  return ok();
}

Result<std::string> stripManagedBlock(std::string_view hostsText) {
  std::string out;
  HostsBlockFilter f([&](std::string_view s) -> Status {
    out += s;
    return ok();
  });
  if (auto st = f.feed(hostsText); !st) return fail(st.error());
  if (auto st = f.finish(); !st) return fail(st.error());
  if (!f.changes()) return std::string(hostsText);
  // The block's end is unknown: whatever follows may be the administrator's own records.
  if (f.unterminated()) return fail(Error(std::string(kUnterminated)));
  return out;
}

Status Manager::ClearHostRecords() {
  namespace resolvfile = platform::resolvfile;
  const std::string& path = opts_.hostsPath;
  // A first reading only finds out: the file is written only when it holds the block, which
  // it normally no longer does.
  HostsBlockFilter scan;
  auto present = resolvfile::readPieces(path, [&](std::string_view piece) { return scan.feed(piece); });
  if (!present) return fail(present.error());
  if (!*present) return ok();
  if (auto st = scan.finish(); !st) return st;
  if (!scan.changes()) return ok();
  if (scan.unterminated()) return fail(wrap(path, Error(std::string(kUnterminated))));
  return resolvfile::rewriteFrom(path, [&](const resolvfile::PieceSink& sink) -> Status {
    HostsBlockFilter strip(sink);
    auto again = resolvfile::readPieces(path, [&](std::string_view piece) { return strip.feed(piece); });
    if (!again) return fail(again.error());
    if (!*again) return fail(wrap(path, ErrNotExist));
    if (auto st = strip.finish(); !st) return st;
    // Someone wrote the file between the two readings.
    if (strip.unterminated()) return fail(wrap(path, Error(std::string(kUnterminated))));
    return ok();
  });
}

}  // namespace torvane::resolver
