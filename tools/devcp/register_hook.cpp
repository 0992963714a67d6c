// Handing registrations to the gateways: a command run per registration, with the agent's
// key and tunnel address put into its arguments. The values come from the agent, so each
// is checked before it reaches an argument, and no shell ever sees them.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::devcp {
namespace {

constexpr std::string_view kNames[] = {"agent_id", "public_key", "tunnel_cidr", "tunnel_ip", "tunnel_ipv6"};

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIP(const std::string& s) {
  in6_addr a6{};
  return isIPv4(s) || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool isCIDR(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos || slash + 1 == s.size() || s.size() - slash > 4) return false;
  std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
  if (!std::ranges::all_of(bits, [](unsigned char c) { return std::isdigit(c) != 0; })) return false;
  int n = std::stoi(bits);
  return isIP(addr) && n <= (isIPv4(addr) ? 32 : 128);
}

Result<std::string> valueOf(std::string_view name, const Registration& r) {
  auto bad = [&](const std::string& v) { return failf("registration {} {} is not valid", name, text::quote(v)); };
  if (name == "agent_id") {
    const std::string& v = r.agentID;
    bool good = !v.empty() && v.size() <= 128 && std::ranges::all_of(v, [](unsigned char c) {
      return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
    });
    return good ? Result<std::string>(v) : bad(v);
  }
  if (name == "public_key") {
    auto key = text::base64Decode(r.publicKey);
    return key && key->size() == 32 ? Result<std::string>(r.publicKey) : bad(r.publicKey);
  }
  if (name == "tunnel_cidr") return isCIDR(r.tunnelCIDR) ? Result<std::string>(r.tunnelCIDR) : bad(r.tunnelCIDR);
  if (name == "tunnel_ip") return isIP(r.tunnelIP) ? Result<std::string>(r.tunnelIP) : bad(r.tunnelIP);
  if (name == "tunnel_ipv6") {
    in6_addr a6{};
    return inet_pton(AF_INET6, r.tunnelIPv6.c_str(), &a6) == 1 ? Result<std::string>(r.tunnelIPv6) : bad(r.tunnelIPv6);
  }
  return failf("unknown placeholder {{{}}}", name);
}

// Calls f(literal) and f(placeholder name) in order; fails on a brace left open.
template <class F>
Status walk(const std::string& arg, F&& f) {
  size_t pos = 0;
  while (pos < arg.size()) {
    size_t open = arg.find('{', pos);
    if (open == std::string::npos) {
      if (auto st = f(std::string_view(arg).substr(pos), false); !st) return st;
      break;
    }
    size_t close = arg.find('}', open);
    if (close == std::string::npos) return failf("unclosed placeholder in {}", text::quote(arg));
    if (auto st = f(std::string_view(arg).substr(pos, open - pos), false); !st) return st;
    if (auto st = f(std::string_view(arg).substr(open + 1, close - open - 1), true); !st) return st;
    pos = close + 1;
  }
  return ok();
}

}  // namespace

Status checkRegisterArgs(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    auto st = walk(arg, [](std::string_view part, bool placeholder) -> Status {
      if (placeholder && std::ranges::find(kNames, part) == std::end(kNames)) {
        return failf("unknown placeholder {{{}}}", part);
      }
      return ok();
    });
    if (!st) return st;
  }
  return ok();
}

Result<std::vector<std::string>> expandRegisterArgs(const std::vector<std::string>& args, const Registration& r) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    std::string expanded;
    auto st = walk(arg, [&](std::string_view part, bool placeholder) -> Status {
      if (!placeholder) {
        expanded += part;
        return ok();
      }
      auto v = valueOf(part, r);
      if (!v) return fail(v.error());
      expanded += *v;
      return ok();
    });
    if (!st) return fail(st.error());
    out.push_back(std::move(expanded));
  }
  return out;
}

RegisterHook commandHook(std::string program, std::vector<std::string> args, Duration timeout) {
  return [program = std::move(program), args = std::move(args), timeout](const Registration& r) -> Status {
    auto argv = expandRegisterArgs(args, r);
    if (!argv) return fail(argv.error());
    auto [ctx, cancel] = withTimeout(Context::background(), timeout);
    CancelGuard guard(cancel);
    auto out = process::run(ctx, program, *argv);
    if (!out) return fail(wrap(program, out.error()));
    if (!out->success()) {
      return failf("{}: {}: {}", program, process::exitError(*out).message(), text::trimSpace(out->out));
    }
    return ok();
  };
}

}  // namespace torvane::devcp
