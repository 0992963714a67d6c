// The development control plane: an HTTPS server on loopback that answers the agent's
// /v1/agent/ interface from hand-written JSON, with its own CA -> intermediate -> leaf
// chain and switches for the failures users meet. Tests start it in-process on a free
// port; the `devcp` program wraps it for the demo.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane::devcp {

// The server's certificates in PEM, with each one's public-key pin ("sha256/<base64>").
struct CertChain {
  std::string rootPEM, intermediatePEM, leafPEM, leafKeyPEM;
  std::string rootPin, intermediatePin, leafPin;
};

// A fresh chain (EC P-256): a root CA, an intermediate CA and a leaf for the given names and
// addresses.
Result<CertChain> generateChain(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);
// Reads root.pem, intermediate.pem, leaf.pem and leaf.key from dir.
Result<CertChain> loadChain(const std::string& dir);
// Writes them there (the key owner-only).
Status saveChain(const CertChain& chain, const std::string& dir);
// "sha256/<base64>" of the first certificate in pem.
Result<std::string> pinOfPEM(const std::string& pem);

// The certificate authority a secure web gateway signs inspected connections with: what a
// control plane hands its agents in a configuration's web_proxy section (certificate,
// fingerprint) and its gateways (the key). A root CA usable for TLS server certificates.
struct InspectionCA {
  std::string certPEM, keyPEM;
  std::string fingerprint;  // "sha256:" and the lower-case hex SHA-256 of the DER bytes
};
Result<InspectionCA> generateInspectionCA(const std::string& commonName);

// A canned answer that replaces an endpoint's own.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  Duration delay{0};  // waited before answering (a slow control plane)
  int times = -1;     // how many requests it serves; -1: all
  // How many matching requests it first leaves to devcp's own answer (a renewal that fails
  // after the enrolment before it succeeded); they do not count towards `times`.
  int after = 0;
};

// One failed check as the control plane names it in a verdict.
struct PostureViolation {
  std::string checkType;
  std::string message;  // why the check fails, shown to the user
  std::string severity;
  std::string actual;
};

// The posture verdict every heartbeat answer carries. The default is a compliant device with
// no action, which also lifts whatever an earlier verdict imposed.
struct PostureVerdict {
  bool compliant = true;
  std::string action;  // "warn", "block", or another word the control plane might send
  std::vector<PostureViolation> violations;
  std::optional<bool> policyEnabled;
};
// A verdict from JSON: {"action": "warn", "compliant": false, "policy_enabled": true,
// "violations": [{"check_type": ..., "message": ..., "severity": ..., "actual": ...}]}.
// "compliant" defaults to true only when there is no action; {} is the clear verdict.
Result<PostureVerdict> parsePostureVerdict(const std::string& json);

// What the events endpoint does with a connection.
enum class EventsMode {
  normal,  // streams what is pushed, stays open
  silent,  // sends the headers and then nothing
  close,   // sends the headers and ends the stream at once
};

// An agent devcp has just registered: what a control plane hands its gateways so that they
// accept the agent's tunnel.
struct Registration {
  std::string agentID;
  std::string publicKey;   // WireGuard public key, standard base64
  std::string tunnelCIDR;  // e.g. "100.64.0.3/32"
  std::string tunnelIP;    // its address part
  std::string tunnelIPv6;
};

// Runs for every registration before it is answered (outside devcp's lock); an error turns
// the answer into a 502, as a control plane that could not program its gateways would.
using RegisterHook = std::function<Status(const Registration&)>;

// The placeholders a registration command may use inside any argument.
// {agent_id}, {public_key}, {tunnel_cidr}, {tunnel_ip}, {tunnel_ipv6}
// Fails on an unknown or unclosed placeholder, so a typo shows at start, not at the first
// registration.
Status checkRegisterArgs(const std::vector<std::string>& args);
// The arguments with every placeholder replaced. Each value is checked first (a key must
// be 32 bytes of base64, addresses must parse, the agent id is letters, digits, '-', '_'
// and '.'), so nothing an agent sent can reach the command as something else.
Result<std::vector<std::string>> expandRegisterArgs(const std::vector<std::string>& args, const Registration& r);
// A hook that runs `program` with the expanded arguments: no shell, bounded by timeout;
// a non-zero exit is an error carrying the program's output.
RegisterHook commandHook(std::string program, std::vector<std::string> args,
                         Duration timeout = std::chrono::seconds(10));

// One Farway region: a public point of presence whose gateway takes the egress tunnels.
struct FarwayRegion {
  std::string name;             // e.g. "eu-central"
  std::string popID;            // e.g. "pop-eu-1"
  std::string endpoint;         // the gateway's WireGuard "host:port"
  std::string serverPublicKey;  // the gateway's WireGuard public key, standard base64
  std::string tunnelPrefix;     // the first three octets of its tunnel range, e.g. "10.201.0"
  std::vector<std::string> allowedIPs = {"0.0.0.0/0"};
  std::vector<std::string> dns;
};

// An egress peer devcp has just issued to a region's gateway, or taken from it.
struct FarwayPeerChange {
  bool added = false;  // false: the peer is to be removed
  std::string region;
  std::string popID;
  std::string agentID;
  std::string peerID;
  std::string publicKey;   // the agent's egress public key, standard base64
  std::string tunnelIP;    // e.g. "10.201.0.2"
  std::string tunnelCIDR;  // e.g. "10.201.0.2/32"
};

// Runs for every egress peer change before the answer (outside devcp's lock); an error
// turns an issue into a 502, as a control plane that could not program its gateway would.
using FarwayPeerHook = std::function<Status(const FarwayPeerChange&)>;

// The desired-region answer: the region a routing rule chose, the rule and its mode.
struct DesiredRegion {
  std::string region;
  std::string ruleID;
  std::string selectionMode;
  bool degraded = false;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipSANs = {"127.0.0.1", "::1"};
  // Loads the chain from here when it holds one, else generates one and saves it here.
  std::string certDir;
  // The configuration answer (a JSON object written by hand); empty: a small demo answer.
  std::string configJSON;
  std::vector<std::string> enrollmentTokens = {"devcp-enroll"};
  std::vector<std::string> oidcTokens = {"devcp-oidc"};
  std::vector<std::string> entraTokens = {"devcp-entra"};
  // The device flow is approved at the first poll (the demo) or by approveDevice (tests).
  bool autoApproveDevice = true;
  int devicePollIntervalSec = 1;
  std::string tenantID = "tenant-dev";
  std::string desiredRegion = "eu-central";
  // The Farway egress: its regions (none: credential requests answer 503), whether the
  // exit policy of the configuration answer opts the device in (public_only over every
  // region's point of presence), how long credentials last, and the gateways' programmer.
  std::vector<FarwayRegion> farwayRegions;
  bool farwayOptIn = false;
  Duration farwayCredentialTTL = std::chrono::hours(24);
  FarwayPeerHook onFarwayPeer;
  RegisterHook onRegister;  // none: registrations reach no gateway
  // A comment line sent on an open events stream after this long without other traffic, as
  // a real control plane does, so that the agent's idle guard (90 s) only ends a dead stream.
  Duration eventsKeepAlive = std::chrono::seconds(30);
  // How long an idle connection stays open for the client's next request. Control planes
  // behind the usual load balancers keep one for minutes, longer than the agent's heartbeat
  // interval, so the agent's heartbeats ride one TLS connection; the HTTP library's own
  // default (a few seconds) would make every heartbeat a new handshake. Whole seconds.
  Duration idleKeepAlive = std::chrono::seconds(120);
  // Requests served on one connection before it is closed (nginx's default).
  size_t keepAliveRequests = 1000;
};

// One request as devcp saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int status = 0;  // the answer devcp gave
  TimePoint at{};  // when that answer was decided
  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  int port() const;
  // "https://127.0.0.1:<port>" (the host as listened on).
  std::string url() const;
  // The same port under another host name (one of the leaf's names).
  std::string urlFor(const std::string& host) const;
  const CertChain& chain() const;

  // Enrols an agent directly and returns an access token for it (tests that skip sign-in).
  std::string issueAccessToken(const std::string& agentID = "");
  void revokeAgent(const std::string& agentID);
  // Approves a pending device sign-in by its device code.
  bool approveDevice(const std::string& deviceCode);
  // A refresh token that devcp accepts, bound to a new agent.
  std::string issueRefreshToken();

  // Switches. An override answers every request of that method (or any method with "*")
  // and path (exact path without query; "*" for every /v1/agent/ path) before devcp's own
  // logic; the last one set wins.
  void setOverride(const std::string& method, const std::string& path, Reply reply);
  void clearOverrides();
  void setConfigJSON(const std::string& json);
  void setOnRegister(RegisterHook hook);
  // Every answer (overrides included) waits this long first: a slow control plane.
  void setDelay(Duration delay);
  void queueCommand(const std::string& commandJSON);  // returned by the next heartbeat
  // The verdict of every later heartbeat answer (also POST /devcp/posture with its JSON).
  void setPostureVerdict(PostureVerdict verdict);

  // Farway.
  void setFarwayOptIn(bool optIn);
  // How long the credentials issued from now on last (short ones are renewed within the test).
  void setFarwayCredentialTTL(Duration ttl);
  // Regions whose gateways exist only once devcp runs (the lab's) are set here.
  void setFarwayRegions(std::vector<FarwayRegion> regions);
  void setDesiredRegion(DesiredRegion desired);
  void setOnFarwayPeer(FarwayPeerHook hook);
  // The egress peers issued and not revoked, one per agent at most.
  std::vector<FarwayPeerChange> farwayPeers() const;

  // Events.
  void setEventsMode(EventsMode mode);
  // Sends raw text (e.g. "event: revoked\n\n" or ": ping\n") to every open stream.
  void pushEvents(const std::string& raw);
  // Ends every open stream (the server closes it cleanly).
  void closeEventStreams();
  size_t eventConnections() const;
  size_t openEventStreams() const;
  // Blocks until at least n event connections were accepted or timeout passed.
  bool waitEventConnections(size_t n, Duration timeout) const;

  // The requests answered so far, in order. A request shows here once its answer is decided
  // (before it is sent), so a change made after seeing it applies to later requests only.
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requestsTo(const std::string& path) const;
  size_t requestCount(const std::string& path) const;
  void clearRequests();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A JSON object of exactly `size` bytes: the given object's members plus a "pad" member
// (the object must be given compact, without the closing brace's surroundings changed).
std::string paddedJSON(const std::string& object, size_t size);
// An HTML error page, as a gateway in front of a failing server sends it.
std::string htmlErrorPage(int status);
// The configuration answered when none was given: a small demo organisation.
std::string defaultConfigJSON();

}  // namespace torvane::devcp
