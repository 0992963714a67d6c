// The WireGuard text configuration protocol ("UAPI"): key=value lines exchanged with a
// user-space engine over its per-interface socket /var/run/wireguard/<iface>.sock.
// A request is "get=1\n\n" or "set=1\n" + lines + "\n"; every answer ends with
// "errno=N\n\n", where a negative N is the engine's refusal.
//
// Two layers: the raw exchange (get/set of the text), and the configuration client, which
// reaches a device by its interface name with typed records (as WireGuard's own tools do).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::platform::uapi {

using Key = std::array<uint8_t, 32>;

// The engine answered with a non-zero errno.
inline const Error ErrEngineRejected{"wireguard engine rejected the request"};
// No engine listens for that interface name.
inline const Error ErrDeviceNotFound{"wireguard device not found"};

// The folder every user-space engine puts its socket in, shared by all network namespaces.
std::string socketDir();
std::string socketPath(std::string_view iface);

// One get=1 exchange: the key=value lines of the answer, without the errno line.
Result<std::string> get(const std::string& socketPath);
// One set=1 exchange with `body` (key=value lines, each ending in "\n").
Status set(const std::string& socketPath, std::string_view body);
// True when an engine answers a get on the socket.
Status probe(const std::string& socketPath);
// The system's transport under get, set and probe: sends one request on a connection of its
// own and returns the raw answer up to its terminating empty line.
Result<std::string> roundTrip(const std::string& socketPath, std::string_view request);

// --- protocol text, shared by the client, the engine handle and the in-memory fake ---

// Checks a raw answer ("...errno=N\n\n"): the lines before the errno line, or the engine's
// refusal (ErrEngineRejected in the chain).
Result<std::string> parseGetResponse(std::string_view raw);
Status parseSetResponse(std::string_view raw);
// The error for a non-zero errno, e.g. "engine returned errno=-22 (invalid argument)".
Error errnoError(int64_t code);

// A value written into a key=value line must not carry its own line break, or it would
// add lines of the writer's choosing to the engine's configuration.
Status checkValue(std::string_view key, std::string_view value);

std::string keyHex(const Key& k);
Result<Key> keyFromHex(std::string_view hex);

// A device as the engine reports it.
struct Peer {
  Key publicKey{};
  Key presharedKey{};
  std::optional<AddrPort> endpoint;
  Duration persistentKeepaliveInterval{0};
  TimePoint lastHandshakeTime{};  // the epoch when there was none
  int64_t receiveBytes = 0;
  int64_t transmitBytes = 0;
  std::vector<Prefix> allowedIPs;
  int protocolVersion = 0;
};

struct Device {
  std::string name;
  Key privateKey{};
  Key publicKey{};  // derived from privateKey; zero without one
  int listenPort = 0;
  int firewallMark = 0;
  std::vector<Peer> peers;
};

// A change to one peer. Unset fields leave the peer's value as it is.
struct PeerConfig {
  Key publicKey{};
  bool remove = false;
  bool updateOnly = false;  // do not create the peer when the device lacks it
  std::optional<Key> presharedKey;
  std::optional<AddrPort> endpoint;
  std::optional<Duration> persistentKeepaliveInterval;
  bool replaceAllowedIPs = false;
  std::vector<Prefix> allowedIPs;
};

// A change to a device. Unset fields and unlisted peers stay as they are unless replacePeers.
struct Config {
  std::optional<Key> privateKey;
  std::optional<int> listenPort;
  std::optional<int> firewallMark;
  bool replacePeers = false;
  std::vector<PeerConfig> peers;
};

// A get=1 body cut into its parts, before any value is interpreted: the interface's
// key=value lines, then one block per public_key line with the lines up to the next one.
// Every reader of the engine's answer starts here and decides itself how strict to be with
// the values. The views point into the body.
struct Field {
  std::string_view key;
  std::string_view value;
};
struct PeerBlock {
  std::string_view publicKey;  // as written, not yet checked
  std::vector<Field> fields;
};
struct Blocks {
  std::vector<Field> device;
  std::vector<PeerBlock> peers;
  std::vector<std::string_view> malformed;  // non-blank lines without '='
};
// Exact takes lines as they are (only empty ones are skipped); Trimmed first drops the white
// space around each line, which also accepts CRLF line ends.
enum class LineForm { Exact, Trimmed };
Blocks splitBlocks(std::string_view body, LineForm form = LineForm::Exact);

// The set=1 body of a Config.
std::string formatConfig(const Config& cfg);
// A get=1 body read under the one set of rules every reader of the engine's answer shares:
// lines trimmed (CRLF accepted), blank ones skipped; values of the keys it knows checked for
// form and range (a line whose value fails is left out); a peer whose key fails is left out
// with its lines; keys it does not know skipped, as newer engines may add some. `refused`
// names the first line left out. What the caller does with a partial reading is its own.
struct DeviceReading {
  Device device;
  std::optional<Error> refused;
};
DeviceReading readDevice(std::string_view body);
// A get=1 body as a Device, refused whole when any line was: the configuration client acts
// on the device it reads, and must not act on a part of it.
Result<Device> parseDevice(std::string_view body);
// A raw get=1 answer from the device named `name` as its Device (the engine's refusal or a
// malformed body fails).
Result<Device> deviceFromAnswer(std::string_view raw, const std::string& name);

// WireGuard's configuration and statistics client: reaches a device by interface name.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Device> device(const std::string& name) = 0;
  virtual Status configureDevice(const std::string& name, const Config& cfg) = 0;
  virtual Status close() = 0;
};

// The client over the engines' sockets in `dir` (the engines' folder, socketDir(), unless a
// test gives its own).
Result<std::unique_ptr<Client>> newClient(std::string dir = socketDir());

}  // namespace torvane::platform::uapi
