// Reads arbitrary bytes as the egress tunnel's configuration file: an accepted file has
// every field the bring-up needs, and no field holds a line end or surrounding blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/farway/inprocess.hpp"

namespace {

bool clean(std::string_view s) {
  if (s.find('\n') != std::string_view::npos) return false;
  return s.empty() || (s.front() != ' ' && s.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::farway;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto c = parseFarwayConfText(body, "kelvofarway");
  if (!c) return 0;
  if (c->PrivateKeyB64.empty() || c->AddressCIDR.empty() || c->PeerPubKeyB64.empty() || c->PeerEndpoint.empty()) {
    std::abort();
  }
  for (std::string_view s : {std::string_view(c->PrivateKeyB64), std::string_view(c->AddressCIDR),
                             std::string_view(c->PeerPubKeyB64), std::string_view(c->PeerEndpoint)}) {
    if (!clean(s)) std::abort();
  }
  for (const auto& ip : c->AllowedIPs) {
    if (ip.empty() || !clean(ip) || ip.find(',') != std::string::npos) std::abort();
  }
  return 0;
}
