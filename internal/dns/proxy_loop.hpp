// The DNS servers' event loops. Each loop thread reads client datagrams from the shared
// listener and asks the upstreams over non-blocking sockets of its own, all on one poller,
// so a query costs no thread wake-up of its own and no thread sits waiting for an upstream.
// The rare attempt that needs TCP after UDP (a truncated or unreadable answer) goes to a few
// blocking retry threads, which finish that query. The loops also accept the TCP clients and
// wait for their queries, so a connection holds a worker thread only while one of its
// queries is being answered.
#pragma once

#include <functional>
#include <list>
#include <thread>
#include <unordered_map>

#include "internal/base/mutex.hpp"
#include "internal/dns/proxy.hpp"
#include "internal/platform/poller.hpp"

namespace torvane::dns {

class Proxy::ioLoop {
 public:
  // `cap`: the UDP queries this loop keeps in flight at most, the ones handed to a retry
  // thread included. Past it the loop stops reading the listener and new queries wait in
  // the kernel's receive queue, which drops datagrams once it is full. `tcpCap`: the TCP
  // clients' connections this loop keeps open at most; a new one past it closes the
  // connection idle the longest, and with none idle the loop stops accepting and new
  // connections wait in the listen backlog.
  ioLoop(Proxy& proxy, size_t cap, size_t tcpCap);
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
  using queue = std::list<std::unique_ptr<inFlight>>;
  // A client query while a loop or a retry thread carries it.
  struct inFlight {
    ioLoop* loop = nullptr;
    queryRun run;
    platform::AddrPort client;
    uint16_t id = 0;  // the current attempt's, this loop's own
    upstreamSock* sock = nullptr;
    platform::NetDeadline began, deadline;
    queue::iterator pos;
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

  // A retry thread finished a query this loop handed over.
  void handedBack();

 private:
  void readClients();
  void clientQuery(std::span<const uint8_t> dgram, const platform::AddrPort& from);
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
  void takeBackClients();
  void closeClient(tcpClient* c);
  bool watch(tcpClient* c);
  bool canAccept() const { return idle_.size() + busy_.size() < tcpCap_ || !idle_.empty(); }
  void setAccepting(bool on);

  Proxy& proxy_;
  const size_t cap_, tcpCap_;
  std::optional<platform::Poller> poller_;  // from init()
  bool listening_ = false, accepting_ = false;
  size_t active_ = 0;                    // queries this thread carries
  std::atomic<size_t> handedOff_{0};     // queries a retry thread carries
  queue waiting_;                        // by deadline: every attempt has the same limit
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
};

}  // namespace torvane::dns
