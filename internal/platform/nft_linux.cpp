#include <unistd.h>

#include "internal/base/context.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/nft.hpp"

namespace torvane::platform {

namespace {

Result<std::string> nftPath() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return fail(Error("nft: " + process::ErrNotFound.message(), process::ErrNotFound));
}

}  // namespace

CommandResult runNft(const Context& ctx, const std::vector<std::string>& args, const std::string& script) {
  auto path = nftPath();
  if (!path) return {"", fail(path.error())};
  process::Options opts;
  opts.stdinData = script;
  auto out = process::run(ctx, *path, args, opts);
  if (!out) return {"", fail(out.error())};
  if (!out->success()) return {out->out, fail(process::exitError(*out))};
  return {out->out, ok()};
}

}  // namespace torvane::platform
