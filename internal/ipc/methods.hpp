// The pipe's method table: every method the agent serves, declared once with its records,
// its access rule, the server's payload check, the answer when no handler can take it and
// the desktop program's time-out. The server's routing, the client's operations and the
// desktop program's bound methods are all built from it. Names are exact and case-sensitive.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ipc/access.hpp"
#include "internal/ipc/handler.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::ipc {

// Answer texts of the server, which clients compare verbatim.
inline constexpr std::string_view ErrTextInvalidJSON = "invalid json";
inline constexpr std::string_view ErrTextUnknownMethod = "unknown method";
inline constexpr std::string_view ErrTextReadOnly = "permission denied: read-only IPC connection";
inline constexpr std::string_view ErrTextNoHandler = "no handler";
inline constexpr std::string_view ErrTextNoSelfUpdate = "self-update not supported";
inline constexpr std::string_view ErrTextNoFarway = "farway not supported";
inline constexpr std::string_view ErrTextNoFarwayStatus = "farway not supported by this agent";
inline constexpr std::string_view ErrTextMissingGatewayID = "missing gateway_id";
inline constexpr std::string_view ErrTextMissingToken = "missing token";
inline constexpr std::string_view ErrTextMissingAccountID = "missing account_id";
inline constexpr std::string_view ErrTextMissingRegion = "missing region";
// Before the decoding error of an "ApplySettings" payload.
inline constexpr std::string_view ErrTextInvalidSettings = "invalid settings";

// The trigger the server puts in place of an empty one on "FarwaySwitchRegion".
inline constexpr std::string_view DefaultSwitchTrigger = "user_initiated";

// How long the desktop program gives one attempt of a method.
inline constexpr Duration kQueryTimeout = std::chrono::seconds(3);     // status, settings, sign-in state
inline constexpr Duration kActionTimeout = std::chrono::seconds(5);    // settings, sign-in, exit node, logs
inline constexpr Duration kConnectTimeout = std::chrono::seconds(10);  // Start, updates
inline constexpr Duration kRefreshTimeout = std::chrono::seconds(15);
// A "Stop" is answered once the engine is torn down (the tunnel device's close, its slowest
// step, gives up after 5 s) and the kill switch lowered and the firewall asked what is left.
// A firewall that takes seconds a call makes that tens of seconds: about 20 at 3 s a call.
// Clients wait this long, so that the answer, with what the lowering left, reaches them
// rather than a time-out while the disconnect goes on; past it, the disconnect may still be
// under way and the client says so.
inline constexpr Duration kDisconnectTimeout = std::chrono::seconds(60);

// A "Failover" is answered with what happened: the agent's connection engine has the first
// limit to take the request (one it has not taken by then is never carried out), and once it
// has taken it, the second to carry it out. A client waits longer than both together, so the
// answer reaches it.
inline constexpr Duration kFailoverTakeLimit = std::chrono::seconds(10);
inline constexpr Duration kFailoverServeLimit = std::chrono::seconds(30);
inline constexpr Duration kFailoverAnswerLimit = kFailoverTakeLimit + kFailoverServeLimit + std::chrono::seconds(5);

// How a method is answered when the server has no handler for it.
enum class NoHandlerAnswer {
  Pong,              // the server's own "pong" object
  EmptyResult,       // "ok" true with the result record left empty
  LoginPlaceholder,  // "ok" true with the placeholder sign-in start
  Error,             // "ok" false with `noHandlerError`
};

struct MethodSpec {
  std::string_view name;
  bool readOnly = false;            // allowed on a read-only server
  std::string_view check = {};      // the server's payload check's failure text; empty: none
  NoHandlerAnswer noHandler = NoHandlerAnswer::Error;
  std::string_view noHandlerError = ErrTextNoHandler;  // for NoHandlerAnswer::Error; else empty
  // A payload that does not decode is refused with this text before the decoding error.
  // Empty: it is ignored, and the fields it did not set stay empty.
  std::string_view invalidPayload = {};
  // The desktop program's time-out of one attempt; zero for methods it never sends. kelvoctl's
  // disconnect waits as long.
  Duration timeout = Duration::zero();
  // The pages call it by its name, their arguments being the payload's fields in order.
  bool bound = false;
};

// The payload of a method that takes none: the request carries no "payload".
struct NoArgs {};

// One method with its types: the interface of the handler that serves it (the server asks
// the handler for it at run time), its payload record and its result (void: none).
template <class H, class A, class R>
struct Method {
  using Iface = H;
  using Args = A;
  using Answer = R;
  using Reply = std::conditional_t<std::is_void_v<R>, Status, Result<R>>;

  MethodSpec spec;
  // The handler's operation, with the payload's fields as its arguments.
  Reply (*serve)(H& h, const Context& ctx, const A& args, const Caller& caller);
  // The field that spec.check requires is empty; null: nothing is required.
  bool (*lacks)(const A& args) = nullptr;
  // The payload a client sends; null: the record's own encoding.
  Json (*payload)(const A& args) = nullptr;
};

namespace method {

inline constexpr MethodSpec Ping{.name = "ping", .readOnly = true, .noHandler = NoHandlerAnswer::Pong,
                                   .noHandlerError = {}};

inline constexpr Method<Handler, NoArgs, StatusResult> GetStatus{
    {.name = "GetStatus", .readOnly = true, .noHandler = NoHandlerAnswer::EmptyResult, .noHandlerError = {}, .timeout = kQueryTimeout,
     .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.GetStatus(ctx); }};

inline constexpr Method<Handler, NoArgs, LoginStatusResult> LoginStatus{
    {.name = "LoginStatus", .readOnly = true, .noHandler = NoHandlerAnswer::EmptyResult, .noHandlerError = {}, .timeout = kQueryTimeout,
     .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.LoginStatus(ctx); }};

// The desktop program reads the log through its own "TailLogs".
inline constexpr Method<Handler, GetLogsArgs, std::vector<std::string>> GetLogs{
    {.name = "GetLogs", .readOnly = true, .timeout = kActionTimeout},
    [](Handler& h, const Context& ctx, const GetLogsArgs& a, const Caller&) { return h.GetLogs(ctx, a.Tail); }};

inline constexpr Method<Handler, NoArgs, SettingsResult> GetSettings{
    {.name = "GetSettings", .readOnly = true, .timeout = kQueryTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.GetSettings(ctx); }};

inline constexpr Method<FarwayHandler, NoArgs, FarwayStatusResult> FarwayStatus{
    {.name = "FarwayStatus", .readOnly = true, .noHandlerError = ErrTextNoFarwayStatus, .timeout = kQueryTimeout,
     .bound = true},
    [](FarwayHandler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.FarwayStatus(ctx); }};

inline constexpr Method<Handler, NoArgs, void> Start{
    {.name = "Start", .timeout = kConnectTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.Start(ctx); }};

inline constexpr Method<Handler, NoArgs, void> Stop{
    {.name = "Stop", .timeout = kDisconnectTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.Stop(ctx); }};

inline constexpr Method<Handler, FailoverArgs, void> Failover{
    {.name = "Failover", .check = ErrTextMissingGatewayID},
    [](Handler& h, const Context& ctx, const FailoverArgs& a, const Caller&) { return h.Failover(ctx, a.GatewayID); },
    [](const FailoverArgs& a) { return a.GatewayID.empty(); }};

inline constexpr Method<Handler, NoArgs, LoginStartResult> StartLogin{
    {.name = "StartLogin", .noHandler = NoHandlerAnswer::LoginPlaceholder, .noHandlerError = {},
     .timeout = kActionTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.StartLogin(ctx); }};

inline constexpr Method<Handler, TokenLoginArgs, LoginStartResult> StartTokenLogin{
    {.name = "StartTokenLogin", .check = ErrTextMissingToken},
    [](Handler& h, const Context& ctx, const TokenLoginArgs& a, const Caller&) { return h.StartTokenLogin(ctx, a.Token); },
    [](const TokenLoginArgs& a) { return a.Token.empty(); }};

// The client leaves out an empty tenant and writes the keys in sorted order.
Json oidcLoginPayload(const OIDCLoginArgs& a);

inline constexpr Method<Handler, OIDCLoginArgs, LoginStartResult> StartOIDCLogin{
    {.name = "StartOIDCLogin", .check = ErrTextMissingToken},
    [](Handler& h, const Context& ctx, const OIDCLoginArgs& a, const Caller&) {
      return h.StartOIDCLogin(ctx, a.Token, a.TenantID);
    },
    [](const OIDCLoginArgs& a) { return a.Token.empty(); }, oidcLoginPayload};

inline constexpr Method<Handler, NoArgs, void> Logout{
    {.name = "Logout", .timeout = kActionTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.Logout(ctx); }};

// Unlike the other payloads, a value of the wrong type here would be saved as its type's
// empty value (a "yes" turned into false) and the engine restarted for it. The desktop
// program sends it through its own "ApplySettings", which also sets the start at logon.
inline constexpr Method<Handler, ApplySettingsArgs, void> ApplySettings{
    {.name = "ApplySettings", .invalidPayload = ErrTextInvalidSettings, .timeout = kActionTimeout},
    [](Handler& h, const Context& ctx, const ApplySettingsArgs& a, const Caller& caller) {
      return h.ApplySettings(ctx, a, caller);
    }};

inline constexpr Method<Handler, NoArgs, void> RefreshPolicy{
    {.name = "RefreshPolicy", .timeout = kRefreshTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.RefreshPolicy(ctx); }};

inline constexpr Method<Handler, SetExitNodeEnabledArgs, void> SetExitNodeEnabled{
    {.name = "SetExitNodeEnabled", .timeout = kActionTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const SetExitNodeEnabledArgs& a, const Caller&) {
      return h.SetExitNodeEnabled(ctx, a.Enabled);
    }};

inline constexpr Method<Handler, SelectExitNodeArgs, void> SelectExitNode{
    {.name = "SelectExitNode", .timeout = kActionTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const SelectExitNodeArgs& a, const Caller&) {
      return h.SelectExitNode(ctx, a.ExitNodeID);
    }};

inline constexpr Method<Handler, NoArgs, AccountsListResult> ListAccounts{
    {.name = "ListAccounts", .noHandler = NoHandlerAnswer::EmptyResult, .noHandlerError = {}, .timeout = kQueryTimeout, .bound = true},
    [](Handler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.ListAccounts(ctx); }};

inline constexpr Method<Handler, AccountArgs, void> SwitchAccount{
    {.name = "SwitchAccount", .check = ErrTextMissingAccountID},
    [](Handler& h, const Context& ctx, const AccountArgs& a, const Caller&) { return h.SwitchAccount(ctx, a.AccountID); },
    [](const AccountArgs& a) { return a.AccountID.empty(); }};

inline constexpr Method<Handler, AccountArgs, void> RemoveAccount{
    {.name = "RemoveAccount", .check = ErrTextMissingAccountID},
    [](Handler& h, const Context& ctx, const AccountArgs& a, const Caller&) { return h.RemoveAccount(ctx, a.AccountID); },
    [](const AccountArgs& a) { return a.AccountID.empty(); }};

inline constexpr Method<UpdateHandler, NoArgs, void> InstallUpdate{
    {.name = "InstallUpdate", .noHandlerError = ErrTextNoSelfUpdate, .timeout = kConnectTimeout, .bound = true},
    [](UpdateHandler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.InstallUpdate(ctx); }};

inline constexpr Method<UpdateCheckHandler, NoArgs, void> CheckForUpdate{
    {.name = "CheckForUpdate", .noHandlerError = ErrTextNoSelfUpdate, .timeout = kConnectTimeout, .bound = true},
    [](UpdateCheckHandler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.CheckForUpdate(ctx); }};

inline constexpr Method<UpdateCheckHandler, NoArgs, void> CancelUpdate{
    {.name = "CancelUpdate", .noHandlerError = ErrTextNoSelfUpdate, .timeout = kConnectTimeout, .bound = true},
    [](UpdateCheckHandler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.CancelUpdate(ctx); }};

inline constexpr Method<FarwayHandler, NoArgs, void> FarwayEnroll{
    {.name = "FarwayEnroll", .noHandlerError = ErrTextNoFarway},
    [](FarwayHandler& h, const Context& ctx, const NoArgs&, const Caller&) { return h.FarwayEnroll(ctx); }};

inline constexpr Method<FarwayHandler, FarwaySwitchRegionArgs, void> FarwaySwitchRegion{
    {.name = "FarwaySwitchRegion", .check = ErrTextMissingRegion, .noHandlerError = ErrTextNoFarway},
    [](FarwayHandler& h, const Context& ctx, const FarwaySwitchRegionArgs& a, const Caller&) {
      return h.FarwaySwitchRegion(ctx, a.Region, a.Trigger.empty() ? std::string(DefaultSwitchTrigger) : a.Trigger);
    },
    [](const FarwaySwitchRegionArgs& a) { return a.Region.empty(); }};

inline constexpr Method<FarwayHandler, FarwayRevokeArgs, void> FarwayRevoke{
    {.name = "FarwayRevoke", .noHandlerError = ErrTextNoFarway},
    [](FarwayHandler& h, const Context& ctx, const FarwayRevokeArgs& a, const Caller&) {
      return h.FarwayRevoke(ctx, a.Reason);
    }};

}  // namespace method

// Every method above but "ping", which the server answers itself; X(Name) is applied to each.
#define TORVANE_IPC_METHODS(X) \
  X(GetStatus)                 \
  X(LoginStatus)               \
  X(GetLogs)                   \
  X(GetSettings)               \
  X(FarwayStatus)              \
  X(Start)                     \
  X(Stop)                      \
  X(Failover)                  \
  X(StartLogin)                \
  X(StartTokenLogin)           \
  X(StartOIDCLogin)            \
  X(Logout)                    \
  X(ApplySettings)             \
  X(RefreshPolicy)             \
  X(SetExitNodeEnabled)        \
  X(SelectExitNode)            \
  X(ListAccounts)              \
  X(SwitchAccount)             \
  X(RemoveAccount)             \
  X(InstallUpdate)             \
  X(CheckForUpdate)            \
  X(CancelUpdate)              \
  X(FarwayEnroll)              \
  X(FarwaySwitchRegion)        \
  X(FarwayRevoke)

#define TORVANE_IPC_SPEC_OF(Name) method::Name.spec,
inline constexpr MethodSpec kMethods[] = {method::Ping, TORVANE_IPC_METHODS(TORVANE_IPC_SPEC_OF)};
#undef TORVANE_IPC_SPEC_OF

// Calls f(method) for each typed method, in the table's order.
template <class F>
void forEachMethod(F&& f) {
#define TORVANE_IPC_VISIT(Name) f(method::Name);
  TORVANE_IPC_METHODS(TORVANE_IPC_VISIT)
#undef TORVANE_IPC_VISIT
}

// The table's entry for an exact name, or nullptr.
constexpr const MethodSpec* findMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Whether a read-only server serves the method; unknown names are refused too.
constexpr bool isReadOnlyMethod(std::string_view name) {
  const MethodSpec* m = findMethod(name);
  return m != nullptr && m->readOnly;
}

// ---- the client's side of a method ----

// The request's "payload" for these arguments; nullopt for a method without one.
template <class H, class A, class R>
std::optional<Json> requestPayload(const Method<H, A, R>& m, const A& args) {
  if constexpr (std::is_same_v<A, NoArgs>) {
    return std::nullopt;
  } else {
    if (m.payload != nullptr) return m.payload(args);
    return Json(args);
  }
}

// A list of lines as the caller's own copy (the result of "GetLogs"); null is no lines.
Status decodeLines(const Json& j, std::vector<std::string>& out);

// An "ok" answer's result (null when the answer had none) as the method's reply.
template <class M>
typename M::Reply replyOf(const Json& result) {
  using R = typename M::Answer;
  if constexpr (std::is_void_v<R>) {
    return ok();
  } else {
    R out{};
    if (!result.is_null()) {
      Status st;
      if constexpr (std::is_same_v<R, std::vector<std::string>>) {
        st = decodeLines(result, out);
      } else {
        st = decode(result, out);
      }
      if (!st) return fail(st.error());
    }
    return out;
  }
}

// One method over an exchange (method name, payload) -> Result<Json> of the result.
template <class M, class Exchange>
typename M::Reply callThrough(Exchange&& exchange, const M& m, const typename M::Args& args) {
  Result<Json> result = exchange(m.spec.name, requestPayload(m, args));
  if (!result) return fail(result.error());
  return replyOf<M>(*result);
}

}  // namespace torvane::ipc

// Named operations over a member `call(ctx, method, args)`: applied with TORVANE_IPC_METHODS
// inside a class, it gives each method an operation of its own name taking the context and
// the payload record's fields (`Failover(ctx, gatewayID)`, `GetStatus(ctx)`).
#define TORVANE_IPC_NAMED_CALL(Name)                                        \
  template <class... A>                                                     \
  auto Name(const ::torvane::Context& ctx, A&&... args) {                   \
    return call(ctx, ::torvane::ipc::method::Name, {std::forward<A>(args)...}); \
  }
