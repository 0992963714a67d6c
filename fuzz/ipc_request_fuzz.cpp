// Pipe request lines and every payload record the server decodes: nothing may crash, and a
// line that parses must encode and parse back to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ipc/types.hpp"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = ipc::parseRequest(line);
  if (!req) return 0;

  auto again = ipc::parseRequest(ipc::marshal(*req));
  if (!again || again->ID != req->ID || again->Method != req->Method) std::abort();

  if (req->Payload) {
    const auto& p = *req->Payload;
    ipc::ApplySettingsArgs settings;
    (void)ipc::decode(p, settings);
    ipc::FarwaySwitchRegionArgs region;
    (void)ipc::decode(p, region);
    ipc::FarwayRevokeArgs revoke;
    (void)ipc::decode(p, revoke);
    ipc::FailoverArgs failover;
    (void)ipc::decode(p, failover);
    ipc::AccountArgs account;
    (void)ipc::decode(p, account);
    ipc::SelectExitNodeArgs exitNode;
    (void)ipc::decode(p, exitNode);
    ipc::OIDCLoginArgs oidc;
    (void)ipc::decode(p, oidc);
    ipc::GetLogsArgs logs;
    (void)ipc::decode(p, logs);
    ipc::SetExitNodeEnabledArgs enabled;
    (void)ipc::decode(p, enabled);
    // Clients decode results with the same code; a payload is as hostile as a result.
    ipc::StatusResult status;
    if (ipc::decode(p, status)) (void)ipc::marshal(status);
    ipc::FarwayStatusResult farway;
    if (ipc::decode(p, farway)) (void)ipc::marshal(farway);
  }
  return 0;
}
