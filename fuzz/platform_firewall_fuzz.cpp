// Firewall rule arguments (one per line) and nft listings as arbitrary bytes: a rule that
// parses can only become the script's own statements, one per line, with the rule's name as
// the one quoted comment, whatever the input held.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/platform/firewall.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rules = platform::firewall::parseTableRules(text)) (void)rules->named("Torvane-KillSwitch-BlockAll");
  (void)platform::firewall::parseShown(text);
  auto rule = platform::firewall::parseAddRule(text::split(text, "\n"));
  if (!rule) return 0;
  const std::string script = platform::firewall::addScript(*rule);
  for (const auto& line : text::split(script, "\n")) {
    if (line.empty()) continue;
    if (!line.starts_with("add ") && !line.starts_with("flush ")) std::abort();
    if (line.find(';') != std::string::npos && line.find(" output { type filter") == std::string::npos) std::abort();
    if (line.find("comment") != std::string::npos && !line.ends_with("comment \"" + rule->name + "\"")) std::abort();
  }
  return 0;
}
