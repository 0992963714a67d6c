// What the in-process egress tunnel is brought up with; the Farway controller reads it from
// its configuration file and hands it over as it is.
#pragma once

#include <string>
#include <vector>

namespace torvane::wg {

struct InProcessTunnelConfig {
  std::string Interface;
  std::string PrivateKeyB64;
  std::string AddressCIDR;
  std::string PeerPubKeyB64;
  std::string PeerEndpoint;
  std::vector<std::string> AllowedIPs;  // empty: everything, both families
  int Keepalive = 0;                    // 0 or less: 25
  std::vector<std::string> BypassIPs;

  bool operator==(const InProcessTunnelConfig&) const = default;
};

}  // namespace torvane::wg
