// Command lines: any argument vector parses or fails cleanly, and what is left over is
// always the tail of what was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by NUL bytes.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }

  torvane::flags::FlagSet fs("fuzz");
  std::ostringstream out;
  fs.setOutput(&out);
  bool b = false;
  std::string s;
  int64_t n = 0;
  torvane::Duration d{};
  fs.boolVar(&b, "b", false, "a boolean");
  fs.stringVar(&s, "s", "x", "a `word`");
  fs.intVar(&n, "n", 7, "a number");
  fs.durationVar(&d, "d", std::chrono::seconds(1), "a duration");
  (void)fs.parse(args);

  const auto& rest = fs.args();
  if (rest.size() > args.size()) std::abort();
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
  }
  return 0;
}
