#include "internal/base/process.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/process_launch.hpp"
#include "internal/base/text.hpp"

namespace torvane::process::detail {

Error notFound(const std::string& program) {
  return Error(fmt::format("exec: {}: {}", text::quote(program), ErrNotFound.message()), ErrNotFound);
}

Result<ProgramSpec> specFor(const std::string& program, const std::vector<std::string>& args,
                            std::vector<std::string> env, const std::string& dir) {
  auto path = resolveProgram(program);
  if (!path) return fail(path.error());
  ProgramSpec spec;
  spec.path = *path;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.dir = dir;
  return spec;
}

bool appendCapped(std::string& buf, size_t cap, std::string_view chunk) {
  const size_t room = cap > buf.size() ? cap - buf.size() : 0;
  const size_t keep = std::min(room, chunk.size());
  buf.append(chunk.substr(0, keep));
  return keep < chunk.size();
}

}  // namespace torvane::process::detail
