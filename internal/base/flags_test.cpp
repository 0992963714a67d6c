// Expected results come from Go's flag package (ContinueOnError), so that the programs'
// command lines behave as their Go counterparts' do.
#include "internal/base/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>

#include "internal/base/text.hpp"

namespace torvane::flags {
namespace {

using namespace std::literals;

struct Vars {
  bool b = false;
  std::string s;
  int64_t n = 0;
  Duration d{};
};

void define(FlagSet& fs, Vars& v) {
  fs.boolVar(&v.b, "b", false, "a boolean");
  fs.stringVar(&v.s, "s", "def", "a `path` to use");
  fs.intVar(&v.n, "n", 0, "a number");
  fs.durationVar(&v.d, "d", 5s, "how long");
}

std::vector<std::string> strings(std::initializer_list<std::string_view> parts) {
  return std::vector<std::string>(parts.begin(), parts.end());
}

TEST(Flags, ParseMatchesGo) {
  struct Case {
    std::initializer_list<std::string_view> args;
    std::string_view err;
    std::initializer_list<std::string_view> rest;
    bool b;
    std::string_view s;
    int64_t n;
    std::string_view d;
    bool printed;  // something went to output()
  };
  const Case cases[] = {
      {{}, ""sv, {}, false, "def"sv, 0, "5s"sv, false},
      {{"-b"sv}, ""sv, {}, true, "def"sv, 0, "5s"sv, false},
      {{"--b"sv}, ""sv, {}, true, "def"sv, 0, "5s"sv, false},
      {{"-b=false"sv}, ""sv, {}, false, "def"sv, 0, "5s"sv, false},
      {{"-b=0"sv, "x"sv}, ""sv, {"x"sv}, false, "def"sv, 0, "5s"sv, false},
      {{"-b"sv, "false"sv}, ""sv, {"false"sv}, true, "def"sv, 0, "5s"sv, false},
      {{"-b=maybe"sv}, "invalid boolean value \"maybe\" for -b: parse error"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-b="sv}, "invalid boolean value \"\" for -b: parse error"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-b=T"sv}, ""sv, {}, true, "def"sv, 0, "5s"sv, false},
      {{"-s"sv, "v"sv}, ""sv, {}, false, "v"sv, 0, "5s"sv, false},
      {{"-s=v"sv}, ""sv, {}, false, "v"sv, 0, "5s"sv, false},
      {{"--s"sv, "v"sv, "rest"sv}, ""sv, {"rest"sv}, false, "v"sv, 0, "5s"sv, false},
      {{"-s"sv}, "flag needs an argument: -s"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-s="sv}, ""sv, {}, false, ""sv, 0, "5s"sv, false},
      {{"-s"sv, "-b"sv}, ""sv, {}, false, "-b"sv, 0, "5s"sv, false},
      {{"-n"sv, "12"sv}, ""sv, {}, false, "def"sv, 12, "5s"sv, false},
      {{"-n=0x1F"sv}, ""sv, {}, false, "def"sv, 31, "5s"sv, false},
      {{"-n=0o17"sv}, ""sv, {}, false, "def"sv, 15, "5s"sv, false},
      {{"-n=017"sv}, ""sv, {}, false, "def"sv, 15, "5s"sv, false},
      {{"-n=0b101"sv}, ""sv, {}, false, "def"sv, 5, "5s"sv, false},
      {{"-n=1_000"sv}, ""sv, {}, false, "def"sv, 1000, "5s"sv, false},
      {{"-n=_1"sv}, "invalid value \"_1\" for flag -n: parse error"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-n=1__0"sv}, "invalid value \"1__0\" for flag -n: parse error"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-n=-5"sv}, ""sv, {}, false, "def"sv, -5, "5s"sv, false},
      {{"-n=9223372036854775808"sv}, "invalid value \"9223372036854775808\" for flag -n: value out of range"sv, {}, false, "def"sv, 9223372036854775807, "5s"sv, true},
      {{"-n=99999999999999999999x"sv}, "invalid value \"99999999999999999999x\" for flag -n: value out of range"sv, {}, false, "def"sv, 9223372036854775807, "5s"sv, true},
      {{"-n=abc"sv}, "invalid value \"abc\" for flag -n: parse error"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-n="sv}, "invalid value \"\" for flag -n: parse error"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-d"sv, "1m30s"sv}, ""sv, {}, false, "def"sv, 0, "1m30s"sv, false},
      {{"-d=5"sv}, "invalid value \"5\" for flag -d: parse error"sv, {}, false, "def"sv, 0, "0s"sv, true},
      {{"-d=1h"sv}, ""sv, {}, false, "def"sv, 0, "1h0m0s"sv, false},
      {{"-x"sv}, "flag provided but not defined: -x"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"--x=1"sv}, "flag provided but not defined: -x"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"---b"sv}, "bad flag syntax: ---b"sv, {"---b"sv}, false, "def"sv, 0, "5s"sv, true},
      {{"-=x"sv}, "bad flag syntax: -=x"sv, {"-=x"sv}, false, "def"sv, 0, "5s"sv, true},
      {{"--=x"sv}, "bad flag syntax: --=x"sv, {"--=x"sv}, false, "def"sv, 0, "5s"sv, true},
      {{"-"sv}, ""sv, {"-"sv}, false, "def"sv, 0, "5s"sv, false},
      {{"--"sv, "-b"sv}, ""sv, {"-b"sv}, false, "def"sv, 0, "5s"sv, false},
      {{"a"sv, "-b"sv}, ""sv, {"a"sv, "-b"sv}, false, "def"sv, 0, "5s"sv, false},
      {{"-b"sv, "--"sv, "-s"sv}, ""sv, {"-s"sv}, true, "def"sv, 0, "5s"sv, false},
      {{"-h"sv}, "flag: help requested"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-help"sv}, "flag: help requested"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"--help"sv}, "flag: help requested"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-h=1"sv}, "flag: help requested"sv, {}, false, "def"sv, 0, "5s"sv, true},
      {{"-b"sv, "-s"sv, "x"sv, "-n"sv, "3"sv, "arg1"sv, "-d"sv, "2s"sv}, ""sv, {"arg1"sv, "-d"sv, "2s"sv}, true, "x"sv, 3, "5s"sv, false},
  };
  for (const auto& c : cases) {
    const std::string label = text::join(strings(c.args), " ");
    FlagSet fs("prog");
    std::ostringstream out;
    fs.setOutput(&out);
    Vars v;
    define(fs, v);
    auto st = fs.parse(strings(c.args));
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << label << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << label;
      EXPECT_EQ(st.error().message(), c.err) << label;
    }
    EXPECT_EQ(fs.args(), strings(c.rest)) << label;
    EXPECT_EQ(v.b, c.b) << label;
    EXPECT_EQ(v.s, c.s) << label;
    EXPECT_EQ(v.n, c.n) << label;
    EXPECT_EQ(text::formatDuration(v.d), c.d) << label;
    EXPECT_EQ(!out.str().empty(), c.printed) << label;
  }
}

TEST(Flags, ErrorLineThenUsageMatchGo) {
  FlagSet fs("prog");
  std::ostringstream out;
  fs.setOutput(&out);
  bool v = false, install = false, q = false;
  std::string config, empty, quoted;
  int64_t count = 0, zero = 0;
  Duration wait{}, nowait{};
  fs.boolVar(&v, "v", false, "verbose");
  fs.boolVar(&install, "install", true, "install the `service`");
  fs.boolVar(&q, "q", true, "quiet");
  fs.stringVar(&config, "config", "/etc/x.yaml", "config file\nsecond line");
  fs.stringVar(&empty, "empty", "", "no default");
  fs.stringVar(&quoted, "quoted", "a\"b", "needs quoting");
  fs.intVar(&count, "count", 3, "how many");
  fs.intVar(&zero, "zero", 0, "zero int");
  fs.durationVar(&wait, "wait", 90s, "wait `time`");
  fs.durationVar(&nowait, "nowait", 0s, "zero duration");
  EXPECT_TRUE(install);
  EXPECT_EQ(config, "/etc/x.yaml");
  auto st = fs.parse({"-x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -x\012Usage of prog:\012  -config string\012    \011config file\012    \011second line (default \"/etc/x.yaml\")\012  -count int\012    \011how many (default 3)\012  -empty string\012    \011no default\012  -install service\012    \011install the service (default true)\012  -nowait duration\012    \011zero duration\012  -q\011quiet (default true)\012  -quoted string\012    \011needs quoting (default \"a\\\"b\")\012  -v\011verbose\012  -wait time\012    \011wait time (default 1m30s)\012  -zero int\012    \011zero int\012"sv);
}

TEST(Flags, HelpWithoutNameOrFlags) {
  FlagSet fs("");
  std::ostringstream out;
  fs.setOutput(&out);
  auto st = fs.parse({"-help"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::is(st.error(), ErrHelp));
  EXPECT_EQ(out.str(), "Usage:\012"sv);
}

TEST(Flags, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("prog");
  std::ostringstream out;
  fs.setOutput(&out);
  bool help = false;
  fs.boolVar(&help, "h", false, "show help");
  ASSERT_TRUE(fs.parse({"-h"}).has_value());
  EXPECT_TRUE(help);
  EXPECT_TRUE(out.str().empty());
  auto st = fs.parse({"--help"});
  EXPECT_TRUE(errors::is(st, ErrHelp));
}

TEST(Flags, CustomUsageReplacesTheDefault) {
  FlagSet fs("prog");
  std::ostringstream out;
  fs.setOutput(&out);
  int calls = 0;
  fs.usage = [&] {
    calls++;
    fs.output() << "custom\n";
  };
  auto st = fs.parse({"-nope"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.str(), "flag provided but not defined: -nope\ncustom\n");
  EXPECT_TRUE(errors::is(fs.parse({"-h"}), ErrHelp));
  EXPECT_EQ(calls, 2);
}

TEST(Flags, IsSetTellsGivenFromDefault) {
  FlagSet fs("prog");
  Vars v;
  define(fs, v);
  ASSERT_TRUE(fs.parse({"-s=def", "-b=false"}).has_value());
  EXPECT_TRUE(fs.isSet("s"));
  EXPECT_TRUE(fs.isSet("b"));
  EXPECT_FALSE(fs.isSet("n"));
  EXPECT_FALSE(fs.isSet("undefined"));
  EXPECT_EQ(fs.name(), "prog");
}

TEST(Flags, OutputDefaultsToStandardError) {
  FlagSet fs("prog");
  EXPECT_EQ(&fs.output(), &std::cerr);
  std::ostringstream out;
  fs.setOutput(&out);
  EXPECT_EQ(&fs.output(), &out);
  fs.setOutput(nullptr);
  EXPECT_EQ(&fs.output(), &std::cerr);
}

void defineTwice() {
  FlagSet fs("prog");
  bool a = false;
  bool b = false;
  fs.boolVar(&a, "x", false, "");
  fs.boolVar(&b, "x", false, "");
}

TEST(FlagsDeathTest, RedefinitionIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(defineTwice(), "prog flag redefined: x");
}

}  // namespace
}  // namespace torvane::flags
