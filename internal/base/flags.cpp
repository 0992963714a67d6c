#include "internal/base/flags.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "internal/base/text.hpp"

namespace torvane::flags {

namespace {

enum class Kind { Bool, String, Int, Duration, Func };

struct Flag {
  std::string name;
  std::string usage;
  Kind kind;
  void* target;
  std::string defValue;  // the default as text, as Go keeps it
  std::function<Status(const std::string&)> set;  // Func only
};

// Go's flag parse errors keep only the reason, not strconv's detail.
const char* const kParseError = "parse error";
const char* const kRangeError = "value out of range";

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::nullopt;
}

// Go's underscoreOK for base-prefixed literals: underscores only between digits (or right
// after the base prefix).
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): sign, then 0x / 0o / 0b / 0 prefixes, underscores allowed.
// Like strconv, a value out of range comes back clamped along with the error.
struct ParsedInt {
  int64_t value = 0;
  const char* error = nullptr;
};

ParsedInt parseInt(std::string_view s0) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  std::string_view s = s0;
  if (s.empty()) return {0, kParseError};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 2) {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return {0, kParseError};
  uint64_t v = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d = 0;
    const char lower = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      d = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return {0, kParseError};
    }
    if (d >= base) return {0, kParseError};
    // Like strconv, a value past 64 bits is out of range whatever follows it.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return {neg ? kMin : kMax, kRangeError};
    v = v * base + d;
  }
  if (underscores && !underscoresOK(s0)) return {0, kParseError};
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return {neg ? kMin : kMax, kRangeError};
  if (neg) return {static_cast<int64_t>(0 - v)};
  return {static_cast<int64_t>(v)};
}

std::string valueText(const Flag& f) {
  switch (f.kind) {
    case Kind::Bool: return *static_cast<bool*>(f.target) ? "true" : "false";
    case Kind::String: return *static_cast<std::string*>(f.target);
    case Kind::Int: return std::to_string(*static_cast<int64_t*>(f.target));
    case Kind::Duration: return text::formatDuration(*static_cast<Duration*>(f.target));
    case Kind::Func: return {};
  }
  return {};
}

// Sets the flag from text; the error is only the reason ("parse error"). As in Go, a
// value that fails to parse still overwrites the variable (with zero, or the clamped
// number when out of range).
Status setValue(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::Bool: {
      auto b = parseBool(value);
      *static_cast<bool*>(f.target) = b.value_or(false);
      if (!b) return fail(kParseError);
      return {};
    }
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
    case Kind::Int: {
      const ParsedInt i = parseInt(value);
      *static_cast<int64_t*>(f.target) = i.value;
      if (i.error != nullptr) return fail(i.error);
      return {};
    }
    case Kind::Duration: {
      auto d = text::parseDuration(value);
      *static_cast<Duration*>(f.target) = d.value_or(Duration::zero());
      if (!d) return fail(kParseError);
      return {};
    }
    case Kind::Func: return f.set(std::string(value));
  }
  return {};
}

std::string_view zeroText(Kind kind) {
  switch (kind) {
    case Kind::Bool: return "false";
    case Kind::String: return "";
    case Kind::Int: return "0";
    case Kind::Duration: return "0s";
    case Kind::Func: return "";
  }
  return "";
}

// Go's UnquoteUsage: a back-quoted word in the usage names the value; else the type does.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  switch (f.kind) {
    case Kind::Bool: return {"", usage};
    case Kind::String: return {"string", usage};
    case Kind::Int: return {"int", usage};
    case Kind::Duration: return {"duration", usage};
    case Kind::Func: return {"value", usage};
  }
  return {"value", usage};
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

struct FlagSet::Impl {
  std::string name;
  std::map<std::string, Flag> formal;  // sorted by name, as Go prints them
  std::map<std::string, bool> actual;
  std::vector<std::string> args;
  std::ostream* out = nullptr;

  void define(FlagSet& fs, Flag f) {
    auto abortWith = [&](const std::string& msg) {
      fs.output() << msg << '\n';
      fs.output().flush();
      std::abort();  // a programming error, as Go's panic
    };
    if (!f.name.empty() && f.name[0] == '-') abortWith(fmt::format("flag {} begins with -", text::quote(f.name)));
    if (f.name.find('=') != std::string::npos) abortWith(fmt::format("flag {} contains =", text::quote(f.name)));
    if (formal.count(f.name) != 0) {
      abortWith(name.empty() ? fmt::format("flag redefined: {}", f.name)
                             : fmt::format("{} flag redefined: {}", name, f.name));
    }
    f.defValue = valueText(f);
    formal.emplace(f.name, std::move(f));
  }
};

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
FlagSet::~FlagSet() = default;

void FlagSet::boolVar(bool* p, const std::string& name, bool value, const std::string& help) {
  *p = value;
  impl_->define(*this, Flag{name, help, Kind::Bool, p, {}, {}});
}

void FlagSet::stringVar(std::string* p, const std::string& name, const std::string& value, const std::string& help) {
  *p = value;
  impl_->define(*this, Flag{name, help, Kind::String, p, {}, {}});
}

void FlagSet::intVar(int64_t* p, const std::string& name, int64_t value, const std::string& help) {
  *p = value;
  impl_->define(*this, Flag{name, help, Kind::Int, p, {}, {}});
}

void FlagSet::durationVar(Duration* p, const std::string& name, Duration value, const std::string& help) {
  *p = value;
  impl_->define(*this, Flag{name, help, Kind::Duration, p, {}, {}});
}

void FlagSet::funcVar(const std::string& name, const std::string& help,
                      std::function<Status(const std::string&)> set) {
  Flag f{name, help, Kind::Func, nullptr, {}, {}};
  f.set = std::move(set);
  impl_->define(*this, std::move(f));
}

Status FlagSet::parse(const std::vector<std::string>& arguments) {
  auto& args = impl_->args;
  args = arguments;
  size_t next = 0;
  // Shows the usage and leaves the arguments not yet consumed, as the caller sees them after
  // a failed parse.
  auto stop = [&](Error err) -> Status {
    if (usage) {
      usage();
    } else {
      output() << (impl_->name.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", impl_->name));
      printDefaults();
    }
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(next));
    return fail(std::move(err));
  };
  auto failf = [&](std::string message) {
    output() << message << '\n';
    return stop(Error(std::move(message)));
  };

  while (next < args.size()) {
    const std::string s = args[next];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        next++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);

    next++;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = impl_->formal.find(name);
    if (it == impl_->formal.end()) {
      if (name == "help" || name == "h") return stop(ErrHelp);
      return failf("flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    if (flag.kind == Kind::Bool) {
      // A boolean takes its value only as -name=value.
      if (auto st = setValue(flag, hasValue ? value : "true"); !st) {
        return failf(fmt::format("invalid boolean value {} for -{}: {}", text::quote(value), name, st.error().message()));
      }
    } else {
      if (!hasValue && next < args.size()) {
        value = args[next++];
        hasValue = true;
      }
      if (!hasValue) return failf("flag needs an argument: -" + name);
      if (auto st = setValue(flag, value); !st) {
        return failf(fmt::format("invalid value {} for flag -{}: {}", text::quote(value), name, st.error().message()));
      }
    }
    impl_->actual[name] = true;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(next));
  return {};
}

const std::vector<std::string>& FlagSet::args() const { return impl_->args; }

bool FlagSet::isSet(const std::string& name) const { return impl_->actual.count(name) != 0; }

void FlagSet::printDefaults() const {
  for (const auto& [name, flag] : impl_->formal) {
    std::string line = "  -" + name;
    auto [valueName, usageText] = unquoteUsage(flag);
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter boolean keeps its usage on the same line, as Go prints it.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += replaceAll(usageText, "\n", "\n    \t");
    if (flag.defValue != zeroText(flag.kind)) {
      if (flag.kind == Kind::String) {
        line += " (default " + text::quote(flag.defValue) + ")";
      } else {
        line += " (default " + flag.defValue + ")";
      }
    }
    output() << line << '\n';
  }
}

void FlagSet::setOutput(std::ostream* out) { impl_->out = out; }

std::ostream& FlagSet::output() const { return impl_->out != nullptr ? *impl_->out : std::cerr; }

const std::string& FlagSet::name() const { return impl_->name; }

}  // namespace torvane::flags
