#include "internal/entra/entra.hpp"

#include <cstdio>
#include <regex>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record_codec.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/programnames.hpp"

namespace torvane::entra {
namespace {

const std::string kHelperName = platform::executableName("torvane-entra-helper");
const std::string kDsregcmdRel = platform::systemProgramPath(platform::SystemProgram::dsregcmd);
const std::string kPowerShellRel = platform::systemProgramPath(platform::SystemProgram::powershell);

constexpr std::string_view kClientIDMark = "__CLIENT_ID__";
constexpr size_t kMaxLine = 64 * 1024;
constexpr Duration kBareTokenLifetime = std::chrono::hours(1);

// Asks the web account manager for a token without any user interface. __CLIENT_ID__ is the
// client id,
// which AcquireToken has checked to be a plain UUID before it gets here.
constexpr std::string_view kTokenScript = R"ps(
$ErrorActionPreference = 'Stop'
try {
  Add-Type -AssemblyName System.Runtime.WindowsRuntime
  $null = [Windows.Security.Authentication.Web.Core.WebAuthenticationCoreManager, Windows.Security.Authentication.Web.Core, ContentType = WindowsRuntime]
  $null = [Windows.Security.Credentials.WebAccountProvider, Windows.Security.Credentials, ContentType = WindowsRuntime]
  $asTask = [System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object {
    $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 -and $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1'
  } | Select-Object -First 1
  function Await($op, [Type]$type) {
    $task = $asTask.MakeGenericMethod($type).Invoke($null, @($op))
    $task.Wait(-1) | Out-Null
    $task.Result
  }
  $provider = Await ([Windows.Security.Authentication.Web.Core.WebAuthenticationCoreManager]::FindAccountProviderAsync('https://login.microsoft.com', 'organizations')) ([Windows.Security.Credentials.WebAccountProvider])
  if ($null -eq $provider) { throw 'Failed to get AAD provider' }
  $request = [Windows.Security.Authentication.Web.Core.WebTokenRequest]::new($provider, 'api://__CLIENT_ID__/.default', '__CLIENT_ID__')
  $request.Properties.Add('resource', 'api://__CLIENT_ID__')
  $result = Await ([Windows.Security.Authentication.Web.Core.WebAuthenticationCoreManager]::GetTokenSilentlyAsync($request)) ([Windows.Security.Authentication.Web.Core.WebTokenRequestResult])
  if ($result.ResponseStatus -ne [Windows.Security.Authentication.Web.Core.WebTokenRequestStatus]::Success) {
    throw ('Token request failed: ' + $result.ResponseError.ErrorMessage)
  }
  @{ access_token = $result.ResponseData[0].Token; expires_in = 3600 } | ConvertTo-Json -Compress
} catch {
  @{ error = $_.Exception.Message } | ConvertTo-Json -Compress
}
)ps";

}  // namespace

// The helper's answer. Outside the unnamed namespace: its codec has an encoder nobody here calls.
struct TokenAnswer {
  std::string accessToken;
  int64_t expiresIn = 0;
  std::string error;
};
TORVANE_RECORD_DECLARE(TokenAnswer)
TORVANE_RECORD_DEFINE(TokenAnswer, "tokenResponse", [](auto& r, auto&& f) {
  f("access_token", r.accessToken, json::always);
  f("expires_in", r.expiresIn, json::always);
  f("error", r.error, json::always);
})

namespace {

Result<TokenAnswer> parseTokenAnswer(std::string_view out) { return json::unmarshalRecord<TokenAnswer>(out); }

void writeStderr(std::string_view text) {
  if (stderrHook) {
    stderrHook(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::string dsregcmdPath() { return files::joinPath(systemRootHook(), kDsregcmdRel); }
std::string powershellPath() { return files::joinPath(systemRootHook(), kPowerShellRel); }

bool validClientID(std::string_view clientID) {
  static const std::regex pattern("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  // '$' in ECMAScript also matches before a final line break; the length rules that out.
  return clientID.size() == 36 && std::regex_match(clientID.begin(), clientID.end(), pattern);
}

std::string extractValue(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(text::trimSpace(line.substr(colon + 1)));
}

std::pair<JoinStatus, Status> parseDsregcmdOutput(std::string_view output) {
  JoinStatus s;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    bool terminated = nl != std::string_view::npos;
    size_t end = terminated ? nl : output.size();
    if (end - pos + (terminated ? 1 : 0) > kMaxLine) return {s, fail("bufio.Scanner: token too long")};
    std::string_view line = text::trimSpace(output.substr(pos, end - pos));
    pos = end + 1;
    auto yes = [&] { return text::toUpper(extractValue(line)) == "YES"; };
    if (line.starts_with("AzureAdJoined :")) {
      s.IsEntraJoined = yes();
    } else if (line.starts_with("DomainJoined :")) {
      if (yes() && s.IsEntraJoined) s.IsHybridJoined = true;
    } else if (line.starts_with("TenantId :")) {
      s.TenantID = extractValue(line);
    } else if (line.starts_with("DeviceId :")) {
      s.DeviceID = extractValue(line);
    } else if (line.starts_with("TenantName :")) {
      s.TenantName = extractValue(line);
    }
  }
  return {s, ok()};
}

Result<JoinStatus> DetectJoinStatus(Clock& clock) {
  std::string path = dsregcmdPath();
  if (!files::exists(path)) return JoinStatus{};
  process::Options opts;
  opts.combineOutput = false;
  auto [ctx, cancel] = withTimeout(Context::background(), kDsregcmdTimeout, clock);
  CancelGuard guard(cancel);
  auto out = process::run(ctx, path, {"/status"}, opts);
  if (!out) return fail(wrap("dsregcmd failed", out.error()));
  if (!out->success()) return fail(wrap("dsregcmd failed", process::exitError(*out)));
  auto [status, err] = parseDsregcmdOutput(out->out);
  if (!err) return fail(err.error());
  return status;
}

std::string findHelperPath() {
  std::vector<std::string> candidates;
  if (auto self = executablePathHook()) candidates.push_back(files::joinPath(files::dirName(*self), kHelperName));
  // Not the program-data folder: ordinary users may write there, and the helper runs with the
  // service's privilege.
  candidates.push_back(files::joinPath(files::joinPath(programFilesHook(), "Torvane"), kHelperName));
  for (const auto& c : candidates) {
    if (files::exists(c)) return c;
  }
  return "";
}

TokenAcquirer NewTokenAcquirer(std::string clientID, Clock& clock) {
  TokenAcquirer a;
  a.ClientID = std::move(clientID);
  a.HelperPath = findHelperPath();
  a.clock_ = &clock;
  return a;
}

TokenResult TokenAcquirer::tokenFor(std::string token, Duration lifetime) const {
  return TokenResult{std::move(token), clock_->now() + lifetime, std::nullopt};
}

Result<TokenResult> TokenAcquirer::AcquireToken(const Context& ctx) const {
  if (ClientID.empty()) return fail("client ID is required");
  if (!validClientID(ClientID)) return fail("invalid client ID format: must be a UUID");
  if (!HelperPath.empty()) {
    auto viaHelper = acquireViaHelper(ctx);
    if (viaHelper) return viaHelper;
    writeStderr(fmt::format("Helper binary failed: {}, trying PowerShell fallback\n", viaHelper.error()));
  }
  return acquireViaPowerShell(ctx);
}

Result<TokenResult> TokenAcquirer::acquireViaHelper(const Context& ctx) const {
  if (auto st = checkTrustedExecutableHook(HelperPath); !st) return fail(wrap("helper execution failed", st.error()));
  process::Options opts;
  opts.combineOutput = false;
  auto out = process::run(ctx, HelperPath, {ClientID}, opts);
  if (!out) return fail(wrap("helper execution failed", out.error()));
  if (!out->success()) return failf("helper failed: {}", out->err);

  auto answer = parseTokenAnswer(out->out);
  if (answer) {
    if (!answer->error.empty()) return failf("helper error: {}", answer->error);
    if (answer->accessToken.empty()) return fail("helper error: no access token in response");
    return tokenFor(answer->accessToken, std::chrono::seconds(answer->expiresIn));
  }
  std::string_view trimmed = text::trimSpace(out->out);
  if (trimmed.size() >= 40 && text::split(trimmed, ".").size() == 3) {
    return tokenFor(std::string(trimmed), kBareTokenLifetime);
  }
  return fail(wrap("invalid helper output", answer.error()));
}

Result<TokenResult> TokenAcquirer::acquireViaPowerShell(const Context& ctx) const {
  std::string script(kTokenScript);
  for (size_t at = script.find(kClientIDMark); at != std::string::npos; at = script.find(kClientIDMark, at)) {
    script.replace(at, kClientIDMark.size(), ClientID);
    at += ClientID.size();
  }
  process::Options opts;
  opts.combineOutput = false;
  auto out = process::run(ctx, powershellPath(), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script},
                          opts);
  if (!out) return fail(wrap("powershell execution failed", out.error()));
  if (!out->success()) return failf("powershell failed: {}", out->err);
  auto answer = parseTokenAnswer(out->out);
  if (!answer) return fail(wrap("invalid powershell output", answer.error()));
  if (!answer->error.empty()) return failf("powershell error: {}", answer->error);
  if (answer->accessToken.empty()) return fail("no access token in response");
  return tokenFor(answer->accessToken, std::chrono::seconds(answer->expiresIn));
}

}  // namespace torvane::entra
