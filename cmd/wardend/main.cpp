#include <string>
#include <vector>

#include "cmd/wardend/wardend.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/allocator.hpp"

int main(int argc, char** argv) {
  torvane::platform::tuneAllocator();
  torvane::buildinfo::InitFromEnvironment();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return torvane::wardend::runMain(argc > 0 ? argv[0] : "wardend", args);
}
