// The program entry of kelvoctl, as a function so that tests can run it in-process too.
#pragma once

#include <string>
#include <vector>

namespace torvane::cli {

// Runs one command line (the arguments after the program name) on the process's standard
// streams and returns the exit code.
int Main(const std::vector<std::string>& args);

}  // namespace torvane::cli
