#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/signin.hpp"
#include "internal/wg/keys.hpp"

namespace torvane::daemon {

Result<registeredDevice> registerNewDevice(const Context& ctx, const config::Config& cfg, const log::LoggerPtr& logger,
                                           const signInAnswer& answer, const std::string& hostname) {
  registeredDevice dev;
  auto privateKey = wg::generatePrivateKey();
  if (!privateKey) return fail(wrap("generate wireguard key", privateKey.error()));
  auto publicKey = wg::publicKeyOf(*privateKey);
  if (!publicKey) return fail(wrap("generate wireguard key", publicKey.error()));
  dev.privateKey = wg::keyString(*privateKey);
  dev.publicKey = wg::keyString(*publicKey);

  auto client = api::NewClient(cfg.ControlPlane.URL, cfg.Security.TLSPins, cfg.Security.TLSPinsRequired(),
                               answer.accessToken, logger);
  if (!client) return fail(wrap("create api client", client.error()));
  dev.client = *client;

  auto [rctx, cancel] = withTimeout(ctx, kRegisterTimeout);
  CancelGuard guard(cancel);
  api::RegisterRequest req;
  req.AgentID = answer.agentID;
  req.Hostname = hostname;
  req.WGPublicKey = dev.publicKey;
  req.Platform = std::string(kSignInPlatform);
  req.Version = buildinfo::Version;
  auto reg = dev.client->Register(rctx, req);
  if (!reg) return fail(wrap("register agent", reg.error()));
  dev.reg = std::move(*reg);
  return dev;
}

state::AgentState signedInState(const registeredDevice& dev, const signInAnswer& answer) {
  state::AgentState st;
  st.AgentID = dev.reg.AgentID.empty() ? answer.agentID : dev.reg.AgentID;
  st.TenantID = dev.reg.TenantID.empty() ? answer.tenantID : dev.reg.TenantID;
  st.AccessToken = answer.accessToken;
  st.WGPrivateKey = dev.privateKey;
  st.WGPublicKey = dev.publicKey;
  st.PolicyVersion = dev.reg.ConfigVersion.empty() ? "0" : dev.reg.ConfigVersion;
  st.TunnelCIDR = dev.reg.TunnelCIDR;
  st.TunnelIPv6 = dev.reg.TunnelIPv6;
  st.TunnelIPv6CIDR = dev.reg.TunnelIPv6CIDR;
  return st;
}

Result<api::ConfigResponse> fetchAccountInfo(const Context& ctx, api::Client& client, const state::AgentState& st) {
  auto [fctx, cancel] = withTimeout(ctx, kAccountInfoTimeout);
  CancelGuard guard(cancel);
  return client.fetchConfig(fctx, "GET", st.AgentID, st.PolicyVersion, nullptr);
}

}  // namespace torvane::daemon
