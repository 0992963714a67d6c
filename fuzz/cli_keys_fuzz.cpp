// Raw terminal input for the interactive prompt: any bytes, in any split across reads,
// decode without fault and never leave more than one unfinished escape sequence pending.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/cli/prompt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string pending;
  auto keys = torvane::cli::decodeKeys(pending, input.substr(0, split));
  auto more = torvane::cli::decodeKeys(pending, input.substr(split));
  if (pending.size() > 8) __builtin_trap();
  (void)keys;
  (void)more;
  return 0;
}
