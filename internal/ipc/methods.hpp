// The pipe's method table: every method name the server knows, whether a read-only server
// allows it, the server's own payload check, and the answer when no handler can take it.
// Names are exact and case-sensitive.
#pragma once

#include <array>
#include <string_view>

namespace torvane::ipc {

inline constexpr std::string_view MethodPing = "ping";
inline constexpr std::string_view MethodGetStatus = "GetStatus";
inline constexpr std::string_view MethodLoginStatus = "LoginStatus";
inline constexpr std::string_view MethodGetLogs = "GetLogs";
inline constexpr std::string_view MethodGetSettings = "GetSettings";
inline constexpr std::string_view MethodFarwayStatus = "FarwayStatus";
inline constexpr std::string_view MethodStart = "Start";
inline constexpr std::string_view MethodStop = "Stop";
inline constexpr std::string_view MethodFailover = "Failover";
inline constexpr std::string_view MethodStartLogin = "StartLogin";
inline constexpr std::string_view MethodStartTokenLogin = "StartTokenLogin";
inline constexpr std::string_view MethodStartOIDCLogin = "StartOIDCLogin";
inline constexpr std::string_view MethodLogout = "Logout";
inline constexpr std::string_view MethodApplySettings = "ApplySettings";
inline constexpr std::string_view MethodRefreshPolicy = "RefreshPolicy";
inline constexpr std::string_view MethodSetExitNodeEnabled = "SetExitNodeEnabled";
inline constexpr std::string_view MethodSelectExitNode = "SelectExitNode";
inline constexpr std::string_view MethodListAccounts = "ListAccounts";
inline constexpr std::string_view MethodSwitchAccount = "SwitchAccount";
inline constexpr std::string_view MethodRemoveAccount = "RemoveAccount";
inline constexpr std::string_view MethodInstallUpdate = "InstallUpdate";
inline constexpr std::string_view MethodCheckForUpdate = "CheckForUpdate";
inline constexpr std::string_view MethodCancelUpdate = "CancelUpdate";
inline constexpr std::string_view MethodFarwayEnroll = "FarwayEnroll";
inline constexpr std::string_view MethodFarwaySwitchRegion = "FarwaySwitchRegion";
inline constexpr std::string_view MethodFarwayRevoke = "FarwayRevoke";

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

// The trigger the server puts in place of an empty one on "FarwaySwitchRegion".
inline constexpr std::string_view DefaultSwitchTrigger = "user_initiated";

// How a method is answered when the server has no handler for it.
enum class NoHandlerAnswer {
  Pong,              // the server's own "pong" object
  EmptyResult,       // "ok" true with the result record left empty
  LoginPlaceholder,  // "ok" true with the placeholder sign-in start
  Error,             // "ok" false with `noHandlerError`
};

struct MethodSpec {
  std::string_view name;
  bool readOnly;                    // allowed on a read-only server
  std::string_view check;           // the server's payload check's failure text; empty: none
  NoHandlerAnswer noHandler;
  std::string_view noHandlerError;  // for NoHandlerAnswer::Error
};

inline constexpr std::array<MethodSpec, 26> kMethods{{
    {MethodPing, true, "", NoHandlerAnswer::Pong, ""},
    {MethodGetStatus, true, "", NoHandlerAnswer::EmptyResult, ""},
    {MethodLoginStatus, true, "", NoHandlerAnswer::EmptyResult, ""},
    {MethodGetLogs, true, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodGetSettings, true, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodFarwayStatus, true, "", NoHandlerAnswer::Error, ErrTextNoFarwayStatus},
    {MethodStart, false, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodStop, false, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodFailover, false, ErrTextMissingGatewayID, NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodStartLogin, false, "", NoHandlerAnswer::LoginPlaceholder, ""},
    {MethodStartTokenLogin, false, ErrTextMissingToken, NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodStartOIDCLogin, false, ErrTextMissingToken, NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodLogout, false, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodApplySettings, false, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodRefreshPolicy, false, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodSetExitNodeEnabled, false, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodSelectExitNode, false, "", NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodListAccounts, false, "", NoHandlerAnswer::EmptyResult, ""},
    {MethodSwitchAccount, false, ErrTextMissingAccountID, NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodRemoveAccount, false, ErrTextMissingAccountID, NoHandlerAnswer::Error, ErrTextNoHandler},
    {MethodInstallUpdate, false, "", NoHandlerAnswer::Error, ErrTextNoSelfUpdate},
    {MethodCheckForUpdate, false, "", NoHandlerAnswer::Error, ErrTextNoSelfUpdate},
    {MethodCancelUpdate, false, "", NoHandlerAnswer::Error, ErrTextNoSelfUpdate},
    {MethodFarwayEnroll, false, "", NoHandlerAnswer::Error, ErrTextNoFarway},
    {MethodFarwaySwitchRegion, false, ErrTextMissingRegion, NoHandlerAnswer::Error, ErrTextNoFarway},
    {MethodFarwayRevoke, false, "", NoHandlerAnswer::Error, ErrTextNoFarway},
}};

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

}  // namespace torvane::ipc
