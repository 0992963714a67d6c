// Two arbitrary version texts (split at the first NUL byte): the comparison never crashes
// and is antisymmetric and reflexive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/selfupdate/selfupdate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using torvane::selfupdate::CompareVersions;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  int ab = CompareVersions(a, b);
  if (ab < -1 || ab > 1 || CompareVersions(b, a) != -ab || CompareVersions(a, a) != 0) std::abort();
  (void)torvane::selfupdate::numericCore(a);
  return 0;
}
