// A resolver file and a hosts file as arbitrary bytes (other programs write both): a file is
// the agent's own only by its marks, verification always comes to one of its three states,
// and removing the managed hosts block never adds a line or keeps a marker, and comes to the
// same text whatever pieces the file is read in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.hpp"
#include "internal/resolver/resolver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  using namespace torvane::resolver;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto rule = parseOwnRule(text);
  std::vector<nrptRule> local;
  if (rule) {
    if (rule->Identity != kRuleKey && rule->Comment != kRuleComment) std::abort();
    local.push_back(*rule);
  }
  auto v = verifyRules(local, "127.0.0.1");
  if (v.State != kVerified && v.State != kDrift) std::abort();
  if ((v.State == kVerified) != (rule && v.Details.empty())) std::abort();

  if (auto server = canonicalServer(std::string(text))) {
    // What reaches the file is one line of an address.
    if (server->find_first_of("\n\r \t#;") != std::string::npos) std::abort();
  }

  auto stripped = stripManagedBlock(text);
  // The file as it is read: in pieces whose size the first byte picks.
  const size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
  std::string streamed;
  HostsBlockFilter filter([&](std::string_view s) -> Status {
    streamed += s;
    return ok();
  });
  for (size_t at = 0; at < size; at += piece) {
    if (!filter.feed(text.substr(at, piece))) std::abort();
  }
  if (!filter.finish()) std::abort();
  if (filter.changes() && filter.unterminated()) {
    if (stripped) std::abort();
  } else if (!stripped || *stripped != (filter.changes() ? streamed : std::string(text))) {
    std::abort();
  }
  if (!stripped) return 0;
  const auto before = text::split(text, "\n").size();
  const auto afterLines = text::split(*stripped, "\n");
  if (afterLines.size() > before) std::abort();
  if (text.find(kHostsBegin) != std::string_view::npos) {
    for (const auto& line : afterLines) {
      const auto t = text::trimSpace(line);
      if (t == kHostsBegin || t == kHostsEnd) std::abort();
    }
  }
  return 0;
}
