#include <cctype>

#include <gtest/gtest.h>

#include "internal/log/log.hpp"

namespace torvane::log {
namespace {

using namespace std::chrono_literals;

TEST(ParseLevel, NamesInAnyCase) {
  struct Case {
    std::string_view name;
    int want;
  } cases[] = {
      {"debug", kDebug}, {"DEBUG", kDebug}, {"info", kInfo},   {"Info", kInfo},   {"warn", kWarn},
      {"WARNING", kWarn}, {"warning", kWarn}, {"error", kError}, {"ERROR", kError}, {"fatal", kFatal},
      {"Trace", kInfo},  {"", kInfo},        {"warn ", kInfo},  {"err", kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << "name=" << c.name;
}

TEST(FormatLine, Table) {
  const Error denied{"Access is denied."};
  struct Case {
    std::string_view name;
    std::string_view time;
    int level;
    std::string_view msg;
    Fields fields;
    std::string_view want;
  };
  const Case cases[] = {
      {"quoted error", "14:03:07", kWarn, "failed to write tamper protection registry backup", {{"error", denied}},
       R"(14:03:07 WARN agent: failed to write tamper protection registry backup error="Access is denied.")"},
      {"labels debug", "00:00:01", kDebug, "m", {}, "00:00:01 DEBU agent: m"},
      {"labels info", "00:00:01", kInfo, "m", {}, "00:00:01 INFO agent: m"},
      {"labels error", "00:00:01", kError, "m", {}, "00:00:01 ERRO agent: m"},
      {"labels fatal", "00:00:01", kFatal, "m", {}, "00:00:01 FATA agent: m"},
      {"unnamed level has no label", "00:00:01", 2, "m", {}, "00:00:01 agent: m"},
      {"no time", "", kInfo, "m", {{"k", "v"}}, "INFO agent: m k=v"},
      {"empty value", "", kInfo, "m", {{"k", ""}}, R"(INFO agent: m k="")"},
      {"blank quoted", "", kInfo, "m", {{"k", "a b"}}, R"(INFO agent: m k="a b")"},
      {"quote escaped", "", kInfo, "m", {{"k", R"(say "hi")"}}, R"(INFO agent: m k="say \"hi\"")"},
      {"lone quote", "", kInfo, "m", {{"k", "x\"y"}}, R"(INFO agent: m k="x\"y")"},
      {"equals quoted", "", kInfo, "m", {{"k", "a=b"}}, R"(INFO agent: m k="a=b")"},
      {"backslash stays", "", kInfo, "m", {{"path", R"(C:\x\agent.log)"}}, R"(INFO agent: m path=C:\x\agent.log)"},
      {"tab escaped", "", kInfo, "m", {{"k", "a\tb"}}, R"(INFO agent: m k="a\tb")"},
      {"control escaped", "", kInfo, "m", {{"k", "a\x01"}}, R"(INFO agent: m k="a\x01")"},
      {"delete escaped", "", kInfo, "m", {{"k", "a\x7f"}}, R"(INFO agent: m k="a\u007f")"},
      {"invalid utf-8", "", kInfo, "m", {{"k", "a\xff"}}, R"(INFO agent: m k="a\xff")"},
      {"printable non-ascii", "", kInfo, "m", {{"k", "z\u00fcrich\u2192"}}, "INFO agent: m k=z\u00fcrich\u2192"},
      {"non-ascii space", "", kInfo, "m", {{"k", "a\u00a0b"}}, R"(INFO agent: m k="a\u00a0b")"},
      {"format char", "", kInfo, "m", {{"k", "a\u200bb"}}, R"(INFO agent: m k="a\u200bb")"},
      {"numbers and flags", "", kInfo, "m", {{"n", 5}, {"neg", int64_t{-7}}, {"ok", true}},
       "INFO agent: m n=5 neg=-7 ok=true"},
      {"duration", "", kInfo, "m", {{"d", Duration(1500ms)}, {"z", Duration(0)}}, "INFO agent: m d=1.5s z=0s"},
      {"empty key skipped", "", kInfo, "m", {{"", "x"}, {"k", "v"}}, "INFO agent: m k=v"},
      {"empty message keeps its blank", "", kInfo, "", {{"k", "v"}}, "INFO agent:  k=v"},
      {"multi-line last", "", kInfo, "m", {{"out", "l1\nl2"}}, "INFO agent: m\n  out=\n  \u2502 l1\n  \u2502 l2"},
      {"multi-line then more", "", kInfo, "m", {{"out", "l1\nl2"}, {"k", "v"}},
       "INFO agent: m\n  out=\n  \u2502 l1\n  \u2502 l2\n k=v"},
      {"multi-line escapes but keeps quotes", "", kInfo, "m", {{"out", "a\r\n\"b\"\tc"}},
       "INFO agent: m\n  out=\n  \u2502 a\\r\n  \u2502 \"b\"\\tc"},
      {"multi-line trailing break", "", kInfo, "m", {{"out", "a\n"}}, "INFO agent: m\n  out=\n  \u2502 a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::formatLine(c.time, c.level, c.msg, c.fields), c.want) << c.name;
  }
}

// "HH:MM:SS " at the start of line; returns the rest, or "<no clock>".
std::string afterClock(const std::string& line) {
  if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return "<no clock>";
  for (int i : {0, 1, 3, 4, 6, 7}) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return "<no clock>";
  }
  return line.substr(9);
}

TEST(Logger, WritesWholeLinesAtOrAboveItsLevel) {
  auto mem = std::make_shared<MemoryWriter>();
  Logger logger(kWarn, mem);
  logger.info("quiet");
  logger.warn("loud", {{"k", "v"}});
  logger.setLevel(kDebug);
  logger.debug("now heard");
  auto lines = mem->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(afterClock(lines[0]), "WARN agent: loud k=v");
  EXPECT_EQ(afterClock(lines[1]), "DEBU agent: now heard");
  EXPECT_FALSE(mem->contains("quiet"));
}

TEST(Logger, DiscardDropsEverything) {
  auto d = Discard();
  EXPECT_FALSE(d->enabled(kFatal));
  d->fatal("nothing");  // must not crash or write
}

}  // namespace
}  // namespace torvane::log
