#include "internal/webproxy/desktop_registry.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::webproxy {
namespace {

constexpr uint32_t kFlagEnableExisted = 1;
constexpr uint32_t kFlagServerExisted = 2;
constexpr uint32_t kFlagRevertPending = 4;

// The mode as a number, so that a restore gives back "auto" as well as "none".
constexpr std::pair<const char*, uint32_t> kModes[] = {{"none", 0}, {"manual", 1}, {"auto", 2}};

std::string hostPort(const std::optional<std::string>& host, const std::optional<int32_t>& port) {
  std::string h = host.value_or("");
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + (port ? std::to_string(*port) : std::string());
}

Status splitHostPortInto(std::string_view hp, std::optional<std::string>& host, std::optional<int32_t>& port) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return failf("proxy server {} has no port", text::quote(hp));
  std::string_view h = hp.substr(0, colon);
  std::string_view p = hp.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty()) host = std::string(h);
  if (!p.empty()) {
    int32_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size() || n < 0 || n > 65535) {
      return failf("proxy server {} has an invalid port", text::quote(hp));
    }
    port = n;
  }
  return ok();
}

std::string recordKey(const std::string& sid) { return std::string(kRecordsKey) + "\\" + sid; }

}  // namespace

winProxyValues proxyValuesOf(const platform::DesktopProxyValues& d) {
  winProxyValues v;
  if (d.mode) {
    v.ProxyEnableExists = true;
    for (const auto& [name, n] : kModes) {
      if (*d.mode == name) v.ProxyEnable = n;
    }
  }
  const bool http = d.httpHost || d.httpPort;
  const bool https = d.httpsHost || d.httpsPort;
  if (!http && !https) return v;
  v.ProxyServerExists = true;
  if (d.httpHost && d.httpPort && d.httpHost == d.httpsHost && d.httpPort == d.httpsPort) {
    v.ProxyServer = hostPort(d.httpHost, d.httpPort);
    return v;
  }
  std::vector<std::string> parts;
  if (http) parts.push_back("http=" + hostPort(d.httpHost, d.httpPort));
  if (https) parts.push_back("https=" + hostPort(d.httpsHost, d.httpsPort));
  v.ProxyServer = text::join(parts, ";");
  return v;
}

Result<platform::DesktopProxyValues> desktopValuesOf(const winProxyValues& v) {
  platform::DesktopProxyValues d;
  if (v.ProxyEnableExists) {
    for (const auto& [name, n] : kModes) {
      if (v.ProxyEnable == n) d.mode = name;
    }
    if (!d.mode) return failf("unknown proxy mode {}", v.ProxyEnable);
  }
  if (!v.ProxyServerExists) return d;
  if (v.ProxyServer.find('=') == std::string::npos) {
    if (auto st = splitHostPortInto(v.ProxyServer, d.httpHost, d.httpPort); !st) return fail(st.error());
    d.httpsHost = d.httpHost;
    d.httpsPort = d.httpPort;
    return d;
  }
  for (const auto& part : text::split(v.ProxyServer, ";")) {
    const size_t eq = part.find('=');
    const std::string proto = part.substr(0, eq);
    const std::string hp = eq == std::string::npos ? std::string() : part.substr(eq + 1);
    Status st = ok();
    if (proto == "http") {
      st = splitHostPortInto(hp, d.httpHost, d.httpPort);
    } else if (proto == "https") {
      st = splitHostPortInto(hp, d.httpsHost, d.httpsPort);
    } else {
      st = failf("unsupported proxy protocol {}", text::quote(proto));
    }
    if (!st) return fail(st.error());
  }
  return d;
}

desktopUserRegistry::desktopUserRegistry(std::shared_ptr<platform::ConsoleUsers> users,
                                         std::shared_ptr<platform::DesktopProxy> proxy)
    : users_(std::move(users)), proxy_(std::move(proxy)) {}

Result<std::string> desktopUserRegistry::ActiveUserSID() {
  auto u = users_->activeUser();
  if (!u) return fail(u.error());
  return u->idText();
}

Result<platform::UserAccount> desktopUserRegistry::account(const std::string& sid) {
  if (sid.empty()) return fail("empty user SID");
  // The console user is looked up through the session source first, so that an account the
  // user database does not list (a directory user) still resolves.
  if (auto active = users_->activeUser(); active && active->idText() == sid) return *active;
  auto u = platform::lookupUserByIdText(sid);
  if (!u) {
    if (u.error().is(platform::ErrInvalidUserId)) return failf("invalid user SID {}", text::quote(sid));
    return fail(Error(errUserHiveNotLoaded.message(), errUserHiveNotLoaded));
  }
  return *u;
}

Result<winProxyValues> desktopUserRegistry::ReadProxy(const std::string& sid) {
  auto user = account(sid);
  if (!user) return fail(user.error());
  auto d = proxy_->read(*user);
  if (!d) {
    if (d.error().is(platform::ErrUserSessionAbsent)) return fail(errUserHiveNotLoaded);
    return fail(wrap("read proxy settings", d.error()));
  }
  return proxyValuesOf(*d);
}

Status desktopUserRegistry::WriteProxy(const std::string& sid, const winProxyValues& values) {
  auto user = account(sid);
  if (!user) return fail(user.error());
  auto d = desktopValuesOf(values);
  if (!d) return fail(d.error());
  if (auto st = proxy_->write(*user, *d); !st) {
    if (st.error().is(platform::ErrUserSessionAbsent)) return fail(errUserHiveNotLoaded);
    return fail(wrap("set proxy settings", st.error()));
  }
  return ok();
}

registryRecordStore::registryRecordStore(std::shared_ptr<platform::Registry> reg) : reg_(std::move(reg)) {}

Result<std::vector<winUserRecord>> registryRecordStore::LoadAll() {
  auto names = reg_->listSubkeys(kRecordsKey);
  if (!names) return fail(names.error());
  std::vector<winUserRecord> out;
  if (!*names) return out;
  for (const auto& sid : **names) {
    auto key = reg_->readKey(recordKey(sid));
    if (!key || !*key) continue;
    const platform::RegistryKeyValues& kv = **key;
    auto flags = kv.getDWORD("Flags");
    auto savedEnable = kv.getDWORD("SavedProxyEnable");
    auto savedServer = kv.getString("SavedProxyServer");
    auto applied = kv.getString("AppliedProxyServer");
    // A record missing a value, or holding one of the wrong kind, was never completely written.
    if (!flags || !savedEnable || !savedServer || !applied) continue;
    winUserRecord r;
    r.SID = sid;
    r.Saved = {*savedEnable, (*flags & kFlagEnableExisted) != 0, *savedServer, (*flags & kFlagServerExisted) != 0};
    r.Applied = *applied;
    r.PendingRevert = (*flags & kFlagRevertPending) != 0;
    out.push_back(std::move(r));
  }
  return out;
}

Status registryRecordStore::Save(const winUserRecord& record) {
  if (record.SID.empty()) return fail("empty user SID");
  const std::string key = recordKey(record.SID);
  if (auto st = reg_->createKey(key); !st) return st;
  uint32_t flags = 0;
  if (record.Saved.ProxyEnableExists) flags |= kFlagEnableExisted;
  if (record.Saved.ProxyServerExists) flags |= kFlagServerExisted;
  if (record.PendingRevert) flags |= kFlagRevertPending;
  if (auto st = reg_->setDWORD(key, "SavedProxyEnable", record.Saved.ProxyEnableExists ? record.Saved.ProxyEnable : 0);
      !st) {
    return st;
  }
  if (auto st = reg_->setString(key, "SavedProxyServer", record.Saved.ProxyServerExists ? record.Saved.ProxyServer : "");
      !st) {
    return st;
  }
  if (auto st = reg_->setString(key, "AppliedProxyServer", record.Applied); !st) return st;
  return reg_->setDWORD(key, "Flags", flags);
}

Status registryRecordStore::Delete(const std::string& sid) {
  if (sid.empty()) return ok();
  if (auto st = reg_->deleteKey(recordKey(sid)); !st && !st.error().is(platform::ErrRegistryNotFound)) return st;
  return ok();
}

std::shared_ptr<Manager> NewManager(const log::LoggerPtr& logger) {
  auto reg = std::make_shared<desktopUserRegistry>(platform::systemConsoleUsers(), platform::gsettingsDesktopProxy());
  auto store = std::make_shared<registryRecordStore>(platform::machineRegistry());
  return std::make_shared<Manager>(logger, reg, store);
}

}  // namespace torvane::webproxy
