// The DNS servers' event loops. Each loop thread reads client datagrams from the shared
// listener and asks the upstreams over non-blocking sockets of its own, all on one poller,
// so a query costs no thread wake-up of its own and no thread sits waiting for an upstream.
// The rare attempt that needs TCP after UDP (a truncated or unreadable answer) goes to a few
// blocking retry threads, which finish that query. The loops also accept the TCP clients and
// wait for their queries, so a connection holds a worker thread only while one of its
// queries is being answered.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/base/mutex.hpp"
#include "internal/dns/proxy.hpp"
#include "internal/platform/poller.hpp"

namespace torvane::dns {

class Proxy::ioLoop {
 public:
  // The loop's share of the proxy's limits (see ProxyOptions).
  struct limits {
    // UDP queries in flight, the ones handed to a retry thread included (not the ones that
    // share another's exchange).
    size_t inFlight = 1;
    // Of those, what one client may have, shared ones included.
    size_t sourceInFlight = 1;
    // Queries waiting for their turn: of one client, and in all. With `waiting` waiting, or
    // as many sharing another's exchange, or a few waiting while every slot is taken, the
    // loop stops reading the listener and new queries wait in the kernel's receive queue,
    // which drops datagrams once it is full.
    size_t sourceWaiting = 1, waiting = 1;
    // The TCP clients' connections kept open; a new one past it closes the connection idle
    // the longest, and with none idle the loop stops accepting and new connections wait in
    // the listen backlog.
    size_t tcpConnections = 1;
  };
  ioLoop(Proxy& proxy, limits lim);
  ~ioLoop();
  ioLoop(const ioLoop&) = delete;
  ioLoop& operator=(const ioLoop&) = delete;

  Status init();
  // Serves until the proxy's interrupt fires; the queries in flight then end at once.
  void run();

  // What a poller token points at, apart from the fixed tags.
  struct watched {
    bool client = false;  // a tcpClient, else an upstreamSock
  };
  struct upstreamSock;
  struct inFlight;
  struct source;
  using queue = std::list<std::unique_ptr<inFlight>>;
  // A client query that shares the exchange of an identical one in flight.
  struct follower {
    platform::AddrPort client;
    uint16_t id = 0;  // the client's
    source* src = nullptr;
  };
  // A client query while a loop or a retry thread carries it.
  struct inFlight {
    ioLoop* loop = nullptr;
    queryRun run;
    platform::AddrPort client;
    source* src = nullptr;
    uint16_t id = 0;  // the current attempt's, this loop's own
    upstreamSock* sock = nullptr;
    platform::NetDeadline began, deadline;
    queue::iterator pos;
    // While others may share its exchange: the query's bytes after its ID, the key they
    // find it by. Only the loop touches this and `followers`, also while a retry thread
    // carries the query, until the loop has ended.
    std::string shareKey;
    std::vector<follower> followers;
  };
  // A client query read but not yet taken up.
  struct waitingQuery {
    Bytes wire;
    platform::NetDeadline arrived;
  };
  // A client (address and port) with queries in flight or waiting.
  struct source {
    platform::AddrPort addr;
    size_t inFlight = 0;
    std::deque<waitingQuery> waiting;
    bool inTurn = false;  // in turns_
  };
  struct addrHash {
    size_t operator()(const platform::AddrPort& a) const noexcept;
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  // One connected socket per upstream and loop. Its answers find their query by ID; the ID
  // the client chose never reaches the upstream, so two clients' queries cannot collide.
  struct upstreamSock : watched {
    std::string key;
    platform::UdpConn conn;
    std::unordered_map<uint16_t, inFlight*> waiting;
    bool closed = false;
  };
  // A TCP client's connection. The loop reads its queries; each one is answered on a TCP
  // worker (the upstream exchanges block), and the connection comes back to the loop for
  // the next. An idle connection therefore holds no thread.
  struct tcpClient;
  using clientList = std::list<std::unique_ptr<tcpClient>>;
  struct tcpClient : watched {
    explicit tcpClient(platform::TcpStream c) : watched{true}, conn(std::move(c)) {}
    platform::TcpStream conn;
    Bytes frame;  // the query being read, its two-byte length in front
    size_t got = 0;
    // The whole next query must have come by then, or the connection is closed; counted
    // from the accept or from the worker's answer.
    platform::NetDeadline deadline;
    bool busy = false;    // a worker answers its query
    bool keep = true;     // false once writing an answer failed
    bool closed = false;  // freed after the events in hand
    clientList::iterator pos;
  };

  // A retry thread finished a query this loop handed over: the loop answers it and whoever
  // shares it, or, once the loop has ended, the retry thread does.
  void handBack(std::unique_ptr<inFlight> q);

 private:
  void readClients();
  void clientQuery(std::span<const uint8_t> dgram, const platform::AddrPort& from, platform::NetDeadline arrived);
  // Whether the loop takes more client datagrams from the listener now.
  bool canRead() const;
  // Whether a query that waited since `arrived` is still worth an answer.
  bool fresh(platform::NetDeadline arrived, platform::NetDeadline now) const;
  // Takes the query up as a follower of an identical one in flight; false when there is none
  // (or no room for another follower).
  bool follow(std::span<const uint8_t> dgram, source& s);
  // Takes the query up with an exchange of its own; the caller has made sure of a slot.
  void lead(std::span<const uint8_t> dgram, source& s);
  // Takes up waiting queries, the clients taking turns, while there are free slots.
  void takeTurns();
  // A query of `s` ended.
  void release(source& s);
  // Forgets a client with nothing in flight or waiting, or gives it a turn for what waits.
  void settle(source& s);
  // Sends the query's answer to its client and to the clients that share it, and counts
  // theirs; `blocking` when the loop no longer runs.
  void sendAnswers(inFlight& q, bool blocking);
  // The query ended: answers it and those that share it, and settles their clients.
  void deliver(inFlight& q);
  void unshare(inFlight& q);
  void readUpstream(upstreamSock* s);
  void upstreamAnswer(upstreamSock* s, std::span<const uint8_t> dgram);
  // Runs the query's next attempts until one waits on a socket or the query is done.
  void advance(std::unique_ptr<inFlight> q);
  void finish(std::unique_ptr<inFlight> q);
  std::unique_ptr<inFlight> unlink(inFlight* q);
  Result<upstreamSock*> socketFor(const std::string& upstream);
  void dropSocket(upstreamSock* s, const Error& why);
  // On a retry thread: the TCP part of the exchange, then the query's remaining attempts.
  void finishRetry(std::unique_ptr<inFlight> q, Result<Msg> udp);
  void expire(platform::NetDeadline now);
  void endAll();
  void setListening(bool on);
  uint16_t randomID();

  void acceptClients();
  void readClient(tcpClient* c);
  // On a TCP worker: answers the query in `msg` and hands the connection back.
  void answerClient(tcpClient* c, const Bytes& msg);
  void clientBack(tcpClient* c);
  // The connections the workers answered and the queries the retry threads finished.
  void takeBack();
  void closeClient(tcpClient* c);
  bool watch(tcpClient* c);
  bool canAccept() const { return idle_.size() + busy_.size() < lim_.tcpConnections || !idle_.empty(); }
  void setAccepting(bool on);

  Proxy& proxy_;
  const limits lim_;
  std::optional<platform::Poller> poller_;  // from init()
  bool listening_ = false, accepting_ = false;
  size_t active_ = 0;                    // queries this thread carries
  std::atomic<size_t> handedOff_{0};     // queries a retry thread carries
  queue waiting_;                        // by deadline: every attempt has the same limit
  std::unordered_map<platform::AddrPort, source, addrHash> sources_;
  std::deque<platform::AddrPort> turns_;  // clients with queries waiting, next first
  size_t waitingCount_ = 0;               // queries waiting for their turn
  size_t followers_ = 0;                  // queries sharing another's exchange
  std::unordered_map<std::string, inFlight*, keyHash, std::equal_to<>> shared_;
  std::unordered_map<std::string, std::unique_ptr<upstreamSock>> sockets_;
  std::vector<std::unique_ptr<upstreamSock>> closed_;  // freed after the events in hand
  std::vector<uint8_t> clientBufs_;
  std::unique_ptr<uint8_t[]> upstreamBufs_;
  std::vector<platform::Datagram> clientSlots_, upstreamSlots_;
  std::array<uint8_t, 512> random_{};
  size_t randomUsed_ = sizeof random_;

  clientList idle_;  // by deadline: every wait has the same limit
  clientList busy_;
  std::vector<std::unique_ptr<tcpClient>> closedClients_;  // freed after the events in hand
  Mutex backMu_;
  std::vector<tcpClient*> back_ GUARDED_BY(backMu_);  // answered by a worker, for the loop again
  std::vector<std::unique_ptr<inFlight>> retried_ GUARDED_BY(backMu_);  // finished by a retry thread
  bool ended_ GUARDED_BY(backMu_) = false;                              // the loop runs no more
};

}  // namespace torvane::dns
