#include "internal/platform/userproxy.hpp"

#include <unistd.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace torvane::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
// No tool call may hold up a configuration apply for long.
constexpr auto kToolLimit = std::chrono::seconds(10);

Result<std::vector<std::string>> defaultSessionEnv(const UserAccount& user) {
  const std::string runtimeDir = fmt::format("/run/user/{}", user.uid);
  if (!files::exists(runtimeDir + "/bus")) return fail(ErrUserSessionAbsent);
  return std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir + "/bus",
                                  "XDG_RUNTIME_DIR=" + runtimeDir, "HOME=" + user.home};
}

class GSettingsProxy final : public DesktopProxy {
 public:
  explicit GSettingsProxy(DesktopProxyOptions opts) : opts_(std::move(opts)) {
    if (!opts_.sessionEnv) opts_.sessionEnv = defaultSessionEnv;
  }

  Result<DesktopProxyValues> read(const UserAccount& user) override {
    DesktopProxyValues v;
    // dconf tells a value the user set from the default, which gsettings does not.
    auto str = [&](const char* path, std::optional<std::string>& out) -> Status {
      auto text = tool(user, opts_.dconf, {"read", path});
      if (!text) return fail(text.error());
      if (text->empty()) return ok();
      auto s = parseGVariantString(*text);
      if (!s) return failf("unexpected value {} at {}", text::quote(*text), path);
      out = *s;
      return ok();
    };
    auto num = [&](const char* path, std::optional<int32_t>& out) -> Status {
      auto text = tool(user, opts_.dconf, {"read", path});
      if (!text) return fail(text.error());
      if (text->empty()) return ok();
      std::string_view t = *text;
      if (t.starts_with("int32 ")) t.remove_prefix(6);
      int32_t n = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec != std::errc() || p != t.data() + t.size()) return failf("unexpected value {} at {}", text::quote(*text), path);
      out = n;
      return ok();
    };
    if (auto st = str("/system/proxy/mode", v.mode); !st) return fail(st.error());
    if (auto st = str("/system/proxy/http/host", v.httpHost); !st) return fail(st.error());
    if (auto st = num("/system/proxy/http/port", v.httpPort); !st) return fail(st.error());
    if (auto st = str("/system/proxy/https/host", v.httpsHost); !st) return fail(st.error());
    if (auto st = num("/system/proxy/https/port", v.httpsPort); !st) return fail(st.error());
    return v;
  }

  Status write(const UserAccount& user, const DesktopProxyValues& v) override {
    // The mode first, then host and port, in the order the values are steered on every
    // platform (the switch before the server it points to); a restore goes the same way.
    auto setOrReset = [&](const std::string& schema, const char* key, std::optional<std::string> value) -> Status {
      Result<std::string> r = value ? tool(user, opts_.gsettings, {"set", schema, key, *value})
                                    : tool(user, opts_.gsettings, {"reset", schema, key});
      if (!r) return fail(r.error());
      return ok();
    };
    auto s = [](const std::optional<std::string>& x) -> std::optional<std::string> {
      if (!x) return std::nullopt;
      return gvariantString(*x);
    };
    auto n = [](const std::optional<int32_t>& x) -> std::optional<std::string> {
      if (!x) return std::nullopt;
      return std::to_string(*x);
    };
    const std::string http = std::string(kSchema) + ".http";
    const std::string https = std::string(kSchema) + ".https";
    if (auto st = setOrReset(kSchema, "mode", s(v.mode)); !st) return st;
    if (auto st = setOrReset(http, "host", s(v.httpHost)); !st) return st;
    if (auto st = setOrReset(http, "port", n(v.httpPort)); !st) return st;
    if (auto st = setOrReset(https, "host", s(v.httpsHost)); !st) return st;
    return setOrReset(https, "port", n(v.httpsPort));
  }

 private:
  // Runs one tool as the user in the user's session; its trimmed output.
  Result<std::string> tool(const UserAccount& user, const std::string& program, std::vector<std::string> args) {
    auto env = opts_.sessionEnv(user);
    if (!env) return fail(env.error());
    process::Options po;
    po.env = *env;
    po.env.push_back("GSETTINGS_BACKEND=dconf");
    po.combineOutput = false;
    po.dir = "/";
    const std::string what = args.empty() ? program : program + " " + args.front();
    std::string exe = program;
    if (::geteuid() != user.uid) {
      args.insert(args.begin(), {fmt::format("--reuid={}", user.uid), fmt::format("--regid={}", user.gid),
                                 "--init-groups", "--", program});
      exe = "setpriv";
    }
    auto [ctx, cancel] = withTimeout(Context::background(), kToolLimit);
    CancelGuard guard(cancel);
    auto out = process::run(ctx, exe, args, po);
    if (!out) return fail(wrap(program, out.error()));
    if (!out->success()) {
      std::string detail(text::trimSpace(out->err));
      return fail(Error(fmt::format("{}: {}{}", what, process::exitError(*out).message(),
                                    detail.empty() ? "" : ": " + detail),
                        process::exitError(*out)));
    }
    return std::string(text::trimSpace(out->out));
  }

  DesktopProxyOptions opts_;
};

}  // namespace

std::string gvariantString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::optional<std::string> parseGVariantString(std::string_view t) {
  if (t.size() < 2) return std::nullopt;
  const char q = t.front();
  if ((q != '\'' && q != '"') || t.back() != q) return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (c == '\\' && i + 2 < t.size()) {
      c = t[++i];
      switch (c) {
        case 'n': out.push_back('\n'); continue;
        case 't': out.push_back('\t'); continue;
        default: out.push_back(c); continue;
      }
    }
    if (c == q) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::shared_ptr<DesktopProxy> gsettingsDesktopProxy(DesktopProxyOptions opts) {
  return std::make_shared<GSettingsProxy>(std::move(opts));
}

}  // namespace torvane::platform
