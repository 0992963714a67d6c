#include <windows.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/userproxy.hpp"

// A user's WinINET proxy: the values ProxyEnable and ProxyServer of the Internet Settings key
// in the user's own hive, reached under HKEY_USERS by the user's SID (the agent runs as
// LocalSystem, whose HKCU is not the user's). A hive is loaded while its user is signed in;
// without it there is nothing to change now. After a write WinINET is told to read the
// settings again, so that open programs follow without a new logon.
namespace torvane::platform {
namespace {

constexpr std::string_view kSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kEnableValue = "ProxyEnable";
constexpr std::string_view kServerValue = "ProxyServer";

// ProxyEnable's meanings; automatic configuration is a value of its own (AutoConfigURL) that
// the agent never steers.
constexpr std::pair<std::string_view, uint32_t> kModes[] = {{"none", 0}, {"manual", 1}};

// INTERNET_OPTION_SETTINGS_CHANGED and INTERNET_OPTION_REFRESH.
constexpr DWORD kSettingsChanged = 39;
constexpr DWORD kRefresh = 37;

using InternetSetOptionWFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);

// Loaded by name at first use: only this broadcast needs WinINET, and a service that never
// steers a proxy should not load it.
void notifyChanged() {
  static const InternetSetOptionWFn setOption = [] {
    HMODULE dll = ::LoadLibraryW(L"wininet.dll");
    if (dll == nullptr) return InternetSetOptionWFn(nullptr);
    return reinterpret_cast<InternetSetOptionWFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "InternetSetOptionW")));
  }();
  if (setOption == nullptr) return;
  // The results say nothing the caller could act on: the values are written either way.
  (void)setOption(nullptr, kSettingsChanged, nullptr, 0);
  (void)setOption(nullptr, kRefresh, nullptr, 0);
}

std::string hostPort(const std::optional<std::string>& host, const std::optional<int32_t>& port) {
  std::string h = host.value_or("");
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + (port ? std::to_string(*port) : std::string());
}

// WinINET's form: "host:port" for every protocol, or "http=host:port;https=host:port".
std::optional<std::string> serverText(const DesktopProxyValues& v) {
  const bool http = v.httpHost || v.httpPort;
  const bool https = v.httpsHost || v.httpsPort;
  if (!http && !https) return std::nullopt;
  if (v.httpHost && v.httpPort && v.httpHost == v.httpsHost && v.httpPort == v.httpsPort) {
    return hostPort(v.httpHost, v.httpPort);
  }
  std::vector<std::string> parts;
  if (http) parts.push_back("http=" + hostPort(v.httpHost, v.httpPort));
  if (https) parts.push_back("https=" + hostPort(v.httpsHost, v.httpsPort));
  return text::join(parts, ";");
}

Status parseHostPort(std::string_view whole, std::string_view hp, std::optional<std::string>& host,
                     std::optional<int32_t>& port) {
  const size_t colon = hp.rfind(':');
  std::string_view h = colon == std::string_view::npos ? hp : hp.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty()) host = std::string(h);
  if (colon == std::string_view::npos || colon + 1 == hp.size()) return ok();
  const std::string_view p = hp.substr(colon + 1);
  int32_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (ec != std::errc() || end != p.data() + p.size() || n < 0 || n > 65535) {
    return failf("ProxyServer {}: invalid port {}", text::quote(whole), text::quote(p));
  }
  port = n;
  return ok();
}

// A protocol the values cannot hold (ftp=, socks=) fails the read: steering from such values
// and putting them back later would lose it.
Status parseServer(std::string_view s, DesktopProxyValues& v) {
  if (s.find('=') == std::string_view::npos) {
    if (auto st = parseHostPort(s, text::trimSpace(s), v.httpHost, v.httpPort); !st) return st;
    v.httpsHost = v.httpHost;
    v.httpsPort = v.httpPort;
    return ok();
  }
  for (const auto& part : text::split(s, ";")) {
    const std::string_view item = text::trimSpace(part);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string proto = text::toLower(std::string(item.substr(0, eq)));
    const std::string_view hp = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    Status st = ok();
    if (proto == "http") {
      st = parseHostPort(s, hp, v.httpHost, v.httpPort);
    } else if (proto == "https") {
      st = parseHostPort(s, hp, v.httpsHost, v.httpsPort);
    } else {
      st = failf("ProxyServer {}: protocol {} is not one the agent steers", text::quote(s), text::quote(proto));
    }
    if (!st) return st;
  }
  return ok();
}

class WinInetProxy final : public DesktopProxy {
 public:
  explicit WinInetProxy(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}

  Result<DesktopProxyValues> read(const UserAccount& user) override {
    auto key = settingsKey(user);
    if (!key) return fail(key.error());
    auto kv = reg_->readKey(*key);
    if (!kv) return fail(wrap(fmt::format("open WinINET settings key for {}", user.sid), kv.error()));
    DesktopProxyValues v;
    if (!*kv) return v;
    if (const RegistryValue* e = (*kv)->find(kEnableValue)) {
      if (e->type != RegistryValue::Type::DWORD) return fail(wrap("read ProxyEnable", ErrRegistryWrongType));
      for (const auto& [name, n] : kModes) {
        if (e->dword == n) v.mode = std::string(name);
      }
      if (!v.mode) return failf("read ProxyEnable: unknown value {}", e->dword);
    }
    if (const RegistryValue* s = (*kv)->find(kServerValue)) {
      if (s->type != RegistryValue::Type::String) return fail(wrap("read ProxyServer", ErrRegistryWrongType));
      if (auto st = parseServer(s->str, v); !st) return fail(st.error());
    }
    return v;
  }

  Status write(const UserAccount& user, const DesktopProxyValues& values) override {
    std::optional<uint32_t> enable;
    if (values.mode) {
      for (const auto& [name, n] : kModes) {
        if (*values.mode == name) enable = n;
      }
      if (!enable) return failf("set ProxyEnable: proxy mode {} has no WinINET value", text::quote(*values.mode));
    }
    auto key = settingsKey(user);
    if (!key) return fail(key.error());
    if (auto st = reg_->createKey(*key); !st) {
      return fail(wrap(fmt::format("create WinINET settings key for {}", user.sid), st.error()));
    }
    // ProxyEnable first: a failure half way leaves the old server switched as it was.
    Status st = enable ? reg_->setDWORD(*key, std::string(kEnableValue), *enable) : removeValue(*key, kEnableValue);
    if (!st) return fail(wrap(enable ? "set ProxyEnable" : "remove ProxyEnable", st.error()));
    const auto server = serverText(values);
    st = server ? reg_->setString(*key, std::string(kServerValue), *server) : removeValue(*key, kServerValue);
    if (!st) return fail(wrap(server ? "set ProxyServer" : "remove ProxyServer", st.error()));
    notifyChanged();
    return ok();
  }

 private:
  // The user's settings key, once the user's hive is known to be loaded.
  Result<std::string> settingsKey(const UserAccount& user) {
    if (user.sid.empty()) return fail("empty user SID");
    const std::string hive = "HKU\\" + user.sid;
    auto subkeys = reg_->listSubkeys(hive);
    if (!subkeys) return fail(wrap(fmt::format("open HKEY_USERS\\{}", user.sid), subkeys.error()));
    if (!*subkeys) return fail(ErrUserSessionAbsent);
    return hive + "\\" + std::string(kSettingsKey);
  }

  Status removeValue(const std::string& key, std::string_view name) {
    auto st = reg_->deleteValue(key, name);
    if (!st && !st.error().is(ErrRegistryNotFound)) return st;
    return ok();
  }

  std::shared_ptr<Registry> reg_;
};

}  // namespace

// The gsettings and dconf options have no part here.
std::shared_ptr<DesktopProxy> gsettingsDesktopProxy(DesktopProxyOptions opts) {
  return std::make_shared<WinInetProxy>(opts.registry ? std::move(opts.registry) : machineRegistry());
}

}  // namespace torvane::platform
