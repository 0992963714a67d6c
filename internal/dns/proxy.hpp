// The agent's local DNS server: forwards each query to the gateways' resolvers one after
// the other, reads their block markers, falls back to recent answers during an outage, and
// counts what it does.
//
// UDP queries are served by a few event-loop threads (one per core, at most four by
// default) that share the listener and keep each query as a state machine, one upstream
// after another, each attempt with its own time limit; at most `udpInFlight` UDP queries
// are in flight. The cap also bounds the burst an upstream gets at once: a burst larger
// than its receive queue is partly lost there, and each loss costs its query the whole
// attempt time. Any local program may send queries, as fast as it likes and about names no
// gateway answers, so no client may take that cap from the others: each client (address
// and port) has at most `sourceInFlight` queries in flight, and the ones past that, or past
// the cap, wait their turn in the loops, the clients taking turns. Queries identical but
// for their ID share one upstream exchange while it lasts. A query that waited longer than
// `queueLimit` (in the socket's receive queue or for its turn) is dropped unanswered, as
// its client has given up on it or asked again; so is one whose client already has
// `sourceWaiting` waiting. Past `udpWaiting` waiting queries the loops stop reading and new
// ones wait in the socket's receive queue (bounded by the kernel, which drops datagrams
// once it is full, and clients retry as on any loss). The same loops accept TCP
// connections and read their queries, so an idle connection holds no thread; a query that
// has come is answered on one of `tcpWorkers` threads and more wait for one. At most
// `tcpConnections` connections stay open: past that the one idle the longest is closed,
// and with none idle new ones wait in the listen backlog. Memory therefore stays bounded
// under a flood.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/context.hpp"
#include "internal/dns/cache.hpp"
#include "internal/dns/message.hpp"
#include "internal/dns/proxy_diag.hpp"
#include "internal/dns/proxy_sizing.hpp"
#include "internal/dns/wire.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::dns {

struct BlockMetadata {
  std::string Domain;
  std::string CorrelationID;
  std::string Category;
  std::string ReasonCode;
  bool operator==(const BlockMetadata&) const = default;
};
using BlockMetadataCallback = std::function<void(const BlockMetadata&)>;

inline constexpr std::string_view kDefaultBindAddr = "127.0.0.1:53";
inline constexpr std::string_view kBlockedPrefix = "blocked: ";
inline constexpr std::string_view kBlockMetaPrefix = "block-meta-v1: ";
inline constexpr uint32_t kSinkholeTTL = 10;

struct ProxyOptions {
  std::string bindAddr = std::string(kDefaultBindAddr);
  Clock* clock = nullptr;  // the system clock when null
  Duration exchangeTimeout = std::chrono::milliseconds(2500);
  size_t udpInFlight = 256;
  size_t sourceInFlight = 128;
  size_t sourceWaiting = 256;
  size_t udpWaiting = 1024;
  Duration queueLimit = std::chrono::seconds(2);
  size_t ioThreads = 0;  // the UDP event loops; 0: one per core, at most four
  // Threads that answer TCP clients' queries, one query each at a time.
  size_t tcpWorkers = 64;
  size_t tcpConnections = 256;
  // Threads that finish UDP queries whose answer came truncated or unreadable, over TCP.
  size_t tcpRetryWorkers = 8;
  // A client's TCP connection is closed after this long without a query.
  Duration tcpIdleTimeout = std::chrono::seconds(10);
};

std::string normalizeUpstream(std::string_view text);
std::pair<BlockMetadata, bool> ParseBlockedResponseWithMetadata(const ldns_struct_pkt* query,
                                                                const ldns_struct_pkt* reply);
Msg servfailResponse(const ldns_struct_pkt* query);
Msg sinkholeResponse(const ldns_struct_pkt* query);

class Proxy {
 public:
  static std::shared_ptr<Proxy> NewProxy(log::LoggerPtr logger, ProxyOptions opts = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  void SetBlockMetadataCallback(BlockMetadataCallback cb);
  Status Start();
  Status Stop();
  std::pair<bool, Duration> Degraded();

  void SetUpstreams(const std::vector<std::string>& list);
  void SetUpstream(const std::string& upstream);
  void SetUpstreamMembers(const std::vector<std::string>& list);
  void SetPermittedUpstreams(const std::vector<std::string>& addresses);
  void ClearPermittedUpstreams();
  std::string Upstream();

  ProxyStats Stats() const;
  uint64_t Failovers() const { return failovers_.load(std::memory_order_relaxed); }

  // Where the listeners are bound (after Start), for callers that asked for port 0.
  platform::AddrPort udpAddr() const { return udpBound_; }
  platform::AddrPort tcpAddr() const { return tcpBound_; }

  // One client message through the server's acceptance rules and the query path; the
  // answer in wire form, or nullopt when the message gets none.
  std::optional<Bytes> serveMessage(std::span<const uint8_t> wire, bool tcp);

  // Pool state for tests and diagnostics.
  std::vector<std::string> upstreamsForTest();
  uint64_t poolEpochForTest();
  std::shared_ptr<answerCache> cacheForTest();

 private:
  Proxy(log::LoggerPtr logger, ProxyOptions opts);

  struct poolSnapshot {
    std::shared_ptr<const std::vector<std::string>> upstreams;
    size_t primaryIdx = 0;
    uint64_t epoch = 0;
    std::shared_ptr<answerCache> cache;
  };
  // One client query on its way through the pool: the attempts so far and, once done, the
  // answer for the client (none when it gets none).
  struct queryRun {
    Bytes wire;  // the query as the client sent it
    // Its layout, when it goes on from its wire form: the edits of both directions use it
    // instead of walking the query again.
    std::optional<wireLayout> layout;
    // What the answer path needs of the query, read from its wire form.
    uint16_t qtype = 0;
    bool edns = false, ednsDO = false;
    uint16_t ednsSize = 0;
    // The query as ldns reads it. A query the wire walk reads whole is parsed only when a
    // path needs it (a failover, an outage, an answer ldns must fit); ldns reads every
    // message the walk does, and should it not, an empty message stands in, which gets a
    // SERVFAIL at worst.
    const ldns_struct_pkt* query();
    Msg parsed;
    bool tcp = false;
    poolSnapshot snap;
    size_t start = 0, tried = 0;
    std::vector<attemptRecord> attempts;
    bool done = false;
    // The counter the query's end was counted in (answered, stale-served or a failure);
    // queries that shared its exchange end in the same one.
    std::atomic<uint64_t>* endedIn = nullptr;
    std::optional<Bytes> out;
    // The answer of the attempt that is ending, as the upstream sent it, when the caller has
    // it: passed on with a few edits instead of packed anew.
    std::span<const uint8_t> answerWire;
    // Its layout, when the attempt's answer is a plain one (see plainAnswer), which then
    // goes on without an ldns parse.
    const wireLayout* plain = nullptr;
    // The upstream the next attempt asks.
    const std::string& upstream() const;
  };
  class ioLoop;

  // The server's acceptance rules: false when the message never reaches the query path,
  // with the server's own answer (if any) in r.out.
  bool acceptMessage(std::span<const uint8_t> wire, queryRun& r);
  void beginQuery(queryRun& r);
  // Takes the outcome of the attempt at r.upstream(): the query is done, or the next
  // upstream is due.
  void attemptDone(queryRun& r, Result<Msg> reply, Duration elapsed);
  // The same for a plain answer in r.answerWire, laid out in r.plain.
  void plainAttemptDone(queryRun& r, Duration elapsed);
  // The remaining attempts, each waited for on the calling thread.
  void runBlocking(queryRun& r);
  // Counts the attempt at r.upstream(); the index of that upstream in the pool.
  size_t noteAttempt(queryRun& r, attemptOutcome outcome, Duration elapsed);
  // An answer from the pool's `idx`th upstream ends the query: after a failover that
  // upstream becomes the primary. `answer` is null for a plain answer.
  void answered(queryRun& r, size_t idx, Msg answer);
  void finishAnswer(queryRun& r, Msg answer, const std::string& answeredBy);
  void finishOutage(queryRun& r);
  void countEnd(queryRun& r, std::atomic<uint64_t>& counter);
  void writeReply(queryRun& r, const ldns_struct_pkt* reply);
  void writeServfail(queryRun& r);
  bool stillEligible(uint64_t epoch, const std::string& upstream);
  bool currentPool(uint64_t epoch);
  // False when the pool changed since `epoch`, so the primary stays.
  bool movePrimaryLocked(uint64_t epoch, size_t idx, const std::string& upstream) REQUIRES(mu_);
  void setUpstreamsNormalized(std::vector<std::string> list);
  void noteFailure();
  void noteSuccess();
  void logFailover(const std::string& from, const std::string& to, const std::vector<attemptRecord>& attempts,
                   const ldns_struct_pkt* query);
  void logOutage(const std::vector<attemptRecord>& attempts, const ldns_struct_pkt* query, bool servedStale);
  void logOutageEnded();
  // Writes one answer to a TCP client, with its length in front; false when that failed.
  bool writeTCPReply(platform::TcpStream& conn, std::span<const uint8_t> reply);

  log::LoggerPtr logger_;
  ProxyOptions opts_;
  Clock& clock_;

  Mutex mu_;
  BlockMetadataCallback onBlockedMetadata_ GUARDED_BY(mu_);
  std::shared_ptr<answerCache> cache_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<std::string>> upstreams_ GUARDED_BY(mu_);
  size_t primaryIdx_ GUARDED_BY(mu_) = 0;
  std::optional<std::set<std::string>> permitted_ GUARDED_BY(mu_);
  uint64_t poolEpoch_ GUARDED_BY(mu_) = 0;
  TimePoint degradedSince_ GUARDED_BY(mu_){};
  std::atomic<bool> degraded_{false};  // mirrors degradedSince_ so answered queries skip the lock

  std::atomic<uint64_t> failovers_{0};
  proxyCounters counters_;
  episodeTracker failoverLog_{kFailoverWindow};
  episodeTracker outageLog_{kOutageWindow};

  Context ctx_;
  CancelFunc cancel_;
  exchangeConfig exchange_;
  std::optional<StopCallback> onCancel_;

  std::optional<platform::UdpListener> udpServer_;
  std::optional<platform::TcpListener> tcpServer_;
  platform::AddrPort udpBound_, tcpBound_;
  std::vector<std::unique_ptr<ioLoop>> loops_;
  std::unique_ptr<WorkerPool> retries_, tcpQueries_;  // the loops' blocking work
  std::vector<std::thread> loopThreads_;
  std::atomic<bool> stopped_{false};
};

}  // namespace torvane::dns
