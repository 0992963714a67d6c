// The text side of the configuration protocol: no sockets here, so that the parsers can be
// fuzzed and the in-memory fake shares them.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/platform/curve25519.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::platform::uapi {
namespace {

// Errno values the engine answers with, as its protocol names them.
struct ErrnoName {
  int64_t code;
  const char* name;
};
constexpr ErrnoName kErrnoNames[] = {
    {-5, "input/output error"},
    {-22, "invalid argument"},
    {-55, "unknown error"},
    {-71, "protocol error"},
    {-98, "address already in use"},
};

// Far beyond any real handshake time, and small enough that nanoseconds do not overflow.
constexpr int64_t kMaxHandshakeSec = int64_t{1} << 33;

template <class T>
bool parseInt(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The lines of `raw` up to the terminating blank line, and the errno value.
Result<std::pair<std::string_view, int64_t>> splitAnswer(std::string_view raw) {
  if (raw.size() < 2 || raw.substr(raw.size() - 2) != "\n\n") {
    return fail("uapi: answer not terminated by an empty line");
  }
  std::string_view lines = raw.substr(0, raw.size() - 1);  // keep the last line's "\n"
  size_t lastStart = lines.rfind('\n', lines.size() - 2);
  lastStart = lastStart == std::string_view::npos ? 0 : lastStart + 1;
  std::string_view last = lines.substr(lastStart, lines.size() - 1 - lastStart);
  constexpr std::string_view prefix = "errno=";
  if (last.substr(0, prefix.size()) != prefix) return fail("uapi: answer lacks its errno line");
  int64_t code = 0;
  if (!parseInt(last.substr(prefix.size()), code)) {
    return failf("uapi: malformed errno line {}", text::quote(last));
  }
  std::string_view body = lines.substr(0, lastStart);
  if (body.find("\n\n") != std::string_view::npos) return fail("uapi: empty line inside the answer");
  return std::pair{body, code};
}

}  // namespace

Error errnoError(int64_t code) {
  const char* name = "unknown error";
  for (const auto& e : kErrnoNames) {
    if (e.code == code) name = e.name;
  }
  return Error(fmt::format("engine returned errno={} ({})", code, name), ErrEngineRejected);
}

Result<std::string> parseGetResponse(std::string_view raw) {
  auto ans = splitAnswer(raw);
  if (!ans) return fail(ans.error());
  if (ans->second != 0) return fail(errnoError(ans->second));
  return std::string(ans->first);
}

Status parseSetResponse(std::string_view raw) {
  auto ans = splitAnswer(raw);
  if (!ans) return fail(ans.error());
  if (ans->second != 0) return fail(errnoError(ans->second));
  if (!ans->first.empty()) return fail("uapi: unexpected lines in the answer to a set");
  return ok();
}

Status checkValue(std::string_view key, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return failf("{} value contains a line break", key);
  }
  return ok();
}

std::string keyHex(const Key& k) { return text::hexEncode(std::span<const uint8_t>(k)); }

Result<Key> keyFromHex(std::string_view hex) {
  if (hex.size() != 64) return failf("key must be 64 hexadecimal digits, got {}", hex.size());
  auto bytes = text::hexDecode(hex);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != 32) return failf("key must be 32 bytes, got {}", bytes->size());
  Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::string formatConfig(const Config& cfg) {
  std::string out;
  if (cfg.privateKey) out += fmt::format("private_key={}\n", keyHex(*cfg.privateKey));
  if (cfg.listenPort) out += fmt::format("listen_port={}\n", *cfg.listenPort);
  if (cfg.firewallMark) out += fmt::format("fwmark={}\n", *cfg.firewallMark);
  if (cfg.replacePeers) out += "replace_peers=true\n";
  for (const auto& p : cfg.peers) {
    out += fmt::format("public_key={}\n", keyHex(p.publicKey));
    if (p.remove) {
      out += "remove=true\n";
      continue;
    }
    if (p.updateOnly) out += "update_only=true\n";
    if (p.presharedKey) out += fmt::format("preshared_key={}\n", keyHex(*p.presharedKey));
    if (p.endpoint) out += fmt::format("endpoint={}\n", p.endpoint->str());
    if (p.persistentKeepaliveInterval) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*p.persistentKeepaliveInterval).count();
      out += fmt::format("persistent_keepalive_interval={}\n", secs);
    }
    if (p.replaceAllowedIPs) out += "replace_allowed_ips=true\n";
    for (const auto& ip : p.allowedIPs) out += fmt::format("allowed_ip={}\n", ip.str());
  }
  return out;
}

Blocks splitBlocks(std::string_view body, LineForm form) {
  Blocks out;
  // Views into the body rather than text::split's copies, so the fields can point at it.
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (form == LineForm::Trimmed) line = text::trimSpace(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.malformed.push_back(line);
      continue;
    }
    Field f{line.substr(0, eq), line.substr(eq + 1)};
    if (f.key == "public_key") {
      out.peers.push_back(PeerBlock{f.value, {}});
    } else if (out.peers.empty()) {
      out.device.push_back(f);
    } else {
      out.peers.back().fields.push_back(f);
    }
  }
  return out;
}

namespace {

// One pass over a get=1 body under the rules of DeviceReading (uapi.hpp).
class deviceReader {
 public:
  DeviceReading read(std::string_view body) {
    Blocks blocks = splitBlocks(body, LineForm::Trimmed);
    for (std::string_view line : blocks.malformed) refuse(failf("uapi: malformed line {}", text::quote(line)).error());
    for (const Field& f : blocks.device) (void)interfaceField(f);
    for (const PeerBlock& block : blocks.peers) readPeer(block);
    return std::move(out_);
  }

 private:
  void refuse(Error e) {
    if (!out_.refused) out_.refused = std::move(e);
  }
  void refuseValue(const Field& f) { refuse(failf("uapi: invalid {} value {}", f.key, text::quote(f.value)).error()); }

  // Interface keys count wherever they stand; true when `f` was one of them.
  bool interfaceField(const Field& f) {
    if (f.key == "private_key" || f.key == "listen_port" || f.key == "fwmark") {
      if (auto st = interfaceValue(f); !st) refuse(st.error());
      return true;
    }
    return f.key == "errno";
  }

  Status interfaceValue(const Field& f) {
    Device& dev = out_.device;
    auto bad = [&] { return failf("uapi: invalid {} value {}", f.key, text::quote(f.value)); };
    if (f.key == "private_key") {
      auto k = keyFromHex(f.value);
      if (!k) return bad();
      auto pub = *k == Key{} ? Result<Key>(Key{}) : curve25519::publicKey(*k);
      if (!pub) return fail(pub.error());
      dev.privateKey = *k;
      dev.publicKey = *pub;
      return ok();
    }
    int v = 0;
    if (!parseInt(f.value, v)) return bad();
    if (f.key == "fwmark") {
      dev.firewallMark = v;
    } else {
      if (v < 0 || v > 65535) return bad();
      dev.listenPort = v;
    }
    return ok();
  }

  // False when the value did not parse; the peer keeps what it had.
  bool peerField(const Field& f, Peer& peer, int64_t& hsSec, int64_t& hsNsec) {
    const std::string_view key = f.key, value = f.value;
    if (key == "preshared_key") {
      auto psk = keyFromHex(value);
      if (psk) peer.presharedKey = *psk;
      return psk.has_value();
    }
    if (key == "endpoint") {
      auto ap = AddrPort::parse(value);
      if (ap) peer.endpoint = *ap;
      return ap.has_value();
    }
    if (key == "allowed_ip") {
      auto p = Prefix::parse(value);
      if (p) peer.allowedIPs.push_back(p->masked());
      return p.has_value();
    }
    if (key == "persistent_keepalive_interval") {
      int secs = 0;
      if (!parseInt(value, secs) || secs < 0 || secs > 65535) return false;
      peer.persistentKeepaliveInterval = std::chrono::seconds(secs);
      return true;
    }
    if (key == "last_handshake_time_sec") return inRange(value, 0, kMaxHandshakeSec, hsSec);
    if (key == "last_handshake_time_nsec") return inRange(value, 0, 999999999, hsNsec);
    if (key == "tx_bytes") return inRange(value, 0, INT64_MAX, peer.transmitBytes);
    if (key == "rx_bytes") return inRange(value, 0, INT64_MAX, peer.receiveBytes);
    if (key == "protocol_version") return parseInt(value, peer.protocolVersion);
    return true;  // a key a newer engine may add
  }

  static bool inRange(std::string_view value, int64_t lo, int64_t hi, int64_t& out) {
    int64_t v = 0;
    if (!parseInt(value, v) || v < lo || v > hi) return false;
    out = v;
    return true;
  }

  void readPeer(const PeerBlock& block) {
    auto k = keyFromHex(block.publicKey);
    if (!k) return refuseValue(Field{"public_key", block.publicKey});
    Peer& peer = out_.device.peers.emplace_back();
    peer.publicKey = *k;
    int64_t hsSec = 0, hsNsec = 0;
    for (const Field& f : block.fields) {
      if (interfaceField(f)) continue;
      if (!peerField(f, peer, hsSec, hsNsec)) refuseValue(f);
    }
    if (hsSec != 0 || hsNsec != 0) {
      peer.lastHandshakeTime = TimePoint{} + std::chrono::duration_cast<Duration>(std::chrono::seconds(hsSec)) +
                               std::chrono::nanoseconds(hsNsec);
    }
  }

  DeviceReading out_;
};

}  // namespace

DeviceReading readDevice(std::string_view body) { return deviceReader().read(body); }

Result<Device> parseDevice(std::string_view body) {
  DeviceReading r = readDevice(body);
  if (r.refused) return fail(*r.refused);
  return std::move(r.device);
}

}  // namespace torvane::platform::uapi
