#include "internal/buildinfo/buildinfo.hpp"

#include <cstdlib>

#include "internal/base/text.hpp"

namespace torvane::buildinfo {

std::string Semver(std::string_view text) {
  std::string_view v = text::trimSpace(text);
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

Info resolve(Info stamped, const std::function<std::string(const char*)>& getenv) {
  Info out = std::move(stamped);
  out.Version = Semver(out.Version);
  struct Override {
    const char* var;
    std::string Info::*field;
    std::string_view placeholder;
  };
  static constexpr Override kOverrides[] = {
      {"TORVANE_VERSION", &Info::Version, kPlaceholderVersion},
      {"TORVANE_COMMIT", &Info::Commit, kPlaceholderUnknown},
      {"TORVANE_BUILD_DATE", &Info::BuildDate, kPlaceholderUnknown},
  };
  for (const Override& o : kOverrides) {
    std::string value(text::trimSpace(getenv(o.var)));
    if (value.empty() || out.*o.field != o.placeholder) continue;
    out.*o.field = o.field == &Info::Version ? Semver(value) : value;
  }
  return out;
}

void InitFromEnvironment() {
  Info info = resolve({Version, Commit, BuildDate}, [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  });
  Version = std::move(info.Version);
  Commit = std::move(info.Commit);
  BuildDate = std::move(info.BuildDate);
}

}  // namespace torvane::buildinfo
