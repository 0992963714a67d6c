// Command lines parsed as Go's flag package does: "-name" or "--name", "=value" or the next
// argument (booleans only take "=value"), parsing stops at the first non-flag or "--".
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane::flags {

// -h or -help given (and not defined): usage was printed; the caller exits 0.
inline const Error ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();

  void boolVar(bool* p, const std::string& name, bool value, const std::string& usage);
  void stringVar(std::string* p, const std::string& name, const std::string& value, const std::string& usage);
  void intVar(int64_t* p, const std::string& name, int64_t value, const std::string& usage);
  void durationVar(Duration* p, const std::string& name, Duration value, const std::string& usage);
  // Go's flag.Func: set runs on every occurrence with its value; its error's text becomes
  // the reason of "invalid value %q for flag -%s: %v".
  void funcVar(const std::string& name, const std::string& usage, std::function<Status(const std::string&)> set);

  // On a bad flag: prints the error and the usage to output() and returns the error, whose
  // text is Go's ("flag provided but not defined: -x", "flag needs an argument: -config",
  // "invalid boolean value \"x\" for -install: parse error", ...). The caller exits 2.
  // On -h/-help: prints the usage and returns ErrHelp.
  Status parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& args() const;
  // Whether the flag was given on the command line.
  bool isSet(const std::string& name) const;

  // Usage printer; the default prints "Usage of <name>:" and printDefaults().
  std::function<void()> usage;
  void printDefaults() const;  // Go's format: "  -name type\n    \tusage (default ...)"
  void setOutput(std::ostream* out);
  std::ostream& output() const;
  const std::string& name() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvane::flags
