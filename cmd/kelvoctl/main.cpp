#include <string>
#include <vector>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/cli/main.hpp"

int main(int argc, char** argv) {
  torvane::buildinfo::InitFromEnvironment();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return torvane::cli::Main(args);
}
