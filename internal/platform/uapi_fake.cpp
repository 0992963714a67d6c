#include "internal/platform/uapi_fake.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::platform::uapi {
namespace {

constexpr int64_t kEINVAL = -22;

bool parsePort(std::string_view s, int& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size() && out >= 0 && out <= 65535;
}

}  // namespace

MemoryDevice::PeerState* MemoryDevice::findLocked(const Key& k) {
  for (auto& p : peers_) {
    if (p.publicKey == k) return &p;
  }
  return nullptr;
}

Status MemoryDevice::set(std::string_view body) {
  MutexLock lock(mu_);
  bodies_.emplace_back(body);
  if (setError_) {
    Error e = *setError_;
    setError_.reset();
    return fail(e);
  }
  // The peer the following lines apply to; `skip` when it was removed or must not be created.
  std::optional<Key> current;
  bool skip = false;
  bool createdNow = false;
  auto invalid = [] { return fail(errnoError(kEINVAL)); };
  for (const auto& line : text::split(body, "\n")) {
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return invalid();
    std::string_view key = std::string_view(line).substr(0, eq);
    std::string_view value = std::string_view(line).substr(eq + 1);

    if (!current) {
      if (key == "private_key") {
        auto k = keyFromHex(value);
        if (!k) return invalid();
        privateKey_ = *k;
      } else if (key == "listen_port") {
        if (!parsePort(value, listenPort_)) return invalid();
      } else if (key == "fwmark") {
        if (!parsePort(value, fwmark_)) return invalid();
      } else if (key == "replace_peers") {
        if (value != "true") return invalid();
        peers_.clear();
      } else if (key != "public_key") {
        return invalid();
      }
    }
    if (key == "public_key") {
      auto k = keyFromHex(value);
      if (!k) return invalid();
      current = *k;
      skip = false;
      createdNow = findLocked(*k) == nullptr;
      if (createdNow) {
        PeerState fresh;
        fresh.publicKey = *k;
        peers_.push_back(std::move(fresh));
      }
      continue;
    }
    if (!current || skip) continue;
    PeerState* peer = findLocked(*current);
    if (key == "remove") {
      if (value != "true") return invalid();
      std::erase_if(peers_, [&](const PeerState& p) { return p.publicKey == *current; });
      skip = true;
    } else if (key == "update_only") {
      if (value != "true") return invalid();
      if (createdNow) {
        std::erase_if(peers_, [&](const PeerState& p) { return p.publicKey == *current; });
        skip = true;
      }
    } else if (key == "preshared_key") {
      auto k = keyFromHex(value);
      if (!k) return invalid();
      peer->presharedKey = *k;
    } else if (key == "endpoint") {
      auto ap = AddrPort::parse(value);
      if (!ap) return invalid();
      peer->endpoint = *ap;
    } else if (key == "persistent_keepalive_interval") {
      if (!parsePort(value, peer->keepalive)) return invalid();
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid();
      peer->allowedIPs.clear();
    } else if (key == "allowed_ip") {
      auto p = Prefix::parse(value);
      if (!p) return invalid();
      peer->allowedIPs.push_back(p->masked());
    } else if (key == "protocol_version") {
      if (value != "1") return invalid();
    } else {
      return invalid();
    }
  }
  return ok();
}

Result<std::string> MemoryDevice::get() const {
  MutexLock lock(mu_);
  if (getError_) {
    Error e = *getError_;
    getError_.reset();
    return fail(e);
  }
  std::string out;
  if (privateKey_ != Key{}) out += fmt::format("private_key={}\n", keyHex(privateKey_));
  if (listenPort_ != 0) out += fmt::format("listen_port={}\n", listenPort_);
  if (fwmark_ != 0) out += fmt::format("fwmark={}\n", fwmark_);
  for (const auto& p : peers_) {
    out += fmt::format("public_key={}\n", keyHex(p.publicKey));
    out += fmt::format("preshared_key={}\n", keyHex(p.presharedKey));
    out += "protocol_version=1\n";
    if (p.endpoint) out += fmt::format("endpoint={}\n", p.endpoint->str());
    auto since = p.handshake.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    out += fmt::format("last_handshake_time_sec={}\n", secs.count());
    out += fmt::format("last_handshake_time_nsec={}\n", (since - secs).count());
    out += fmt::format("tx_bytes={}\nrx_bytes={}\n", p.tx, p.rx);
    out += fmt::format("persistent_keepalive_interval={}\n", p.keepalive);
    for (const auto& ip : p.allowedIPs) out += fmt::format("allowed_ip={}\n", ip.str());
  }
  return out;
}

void MemoryDevice::setPeerStats(const Key& peer, TimePoint handshake, int64_t rx, int64_t tx) {
  MutexLock lock(mu_);
  if (PeerState* p = findLocked(peer)) {
    p->handshake = handshake;
    p->rx = rx;
    p->tx = tx;
  }
}

std::vector<std::string> MemoryDevice::setBodies() const {
  MutexLock lock(mu_);
  return bodies_;
}

void MemoryDevice::failNextSet(Error e) {
  MutexLock lock(mu_);
  setError_ = std::move(e);
}

void MemoryDevice::failNextGet(Error e) {
  MutexLock lock(mu_);
  getError_ = std::move(e);
}

void FakeClient::add(const std::string& name, std::shared_ptr<MemoryDevice> dev) {
  MutexLock lock(mu_);
  devices_[name] = std::move(dev);
}

void FakeClient::remove(const std::string& name) {
  MutexLock lock(mu_);
  devices_.erase(name);
}

std::shared_ptr<MemoryDevice> FakeClient::find(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : it->second;
}

Result<Device> FakeClient::device(const std::string& name) {
  auto dev = find(name);
  if (!dev) return fail(Error(fmt::format("{}: {}", ErrDeviceNotFound.message(), name), ErrDeviceNotFound));
  auto body = dev->get();
  if (!body) return fail(body.error());
  auto parsed = parseDevice(*body);
  if (!parsed) return fail(parsed.error());
  parsed->name = name;
  return parsed;
}

Status FakeClient::configureDevice(const std::string& name, const Config& cfg) {
  {
    MutexLock lock(mu_);
    ++configureCalls_;
  }
  auto dev = find(name);
  if (!dev) return fail(Error(fmt::format("{}: {}", ErrDeviceNotFound.message(), name), ErrDeviceNotFound));
  return dev->set(formatConfig(cfg));
}

Status FakeClient::close() {
  MutexLock lock(mu_);
  closed_ = true;
  return ok();
}

int FakeClient::configureCalls() const {
  MutexLock lock(mu_);
  return configureCalls_;
}

bool FakeClient::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

}  // namespace torvane::platform::uapi
