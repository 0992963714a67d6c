// The UDP server's event loops. Each loop thread reads client datagrams from the shared
// listener and asks the upstreams over non-blocking sockets of its own, all on one epoll
// set, so a query costs no thread wake-up of its own and no thread sits waiting for an
// upstream. The rare attempt that needs TCP after UDP (a truncated or unreadable answer)
// goes to a few blocking retry threads, which finish that query.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/dns/proxy.hpp"

namespace torvane::dns {

class Proxy::udpLoop {
 public:
  // `cap`: the queries this loop keeps in flight at most, the ones handed to a retry
  // thread included. Past it the loop stops reading the listener and new queries wait in
  // the kernel's receive queue, which drops datagrams once it is full.
  udpLoop(Proxy& proxy, size_t cap);
  ~udpLoop();
  udpLoop(const udpLoop&) = delete;
  udpLoop& operator=(const udpLoop&) = delete;

  Status init();
  // Serves until the proxy's interrupt fires; the queries in flight then end at once.
  void run();

  struct upstreamSock;
  struct inFlight;
  using queue = std::list<std::unique_ptr<inFlight>>;
  // A client query while a loop or a retry thread carries it.
  struct inFlight {
    udpLoop* loop = nullptr;
    queryRun run;
    platform::AddrPort client;
    uint16_t id = 0;  // the current attempt's, this loop's own
    upstreamSock* sock = nullptr;
    platform::NetDeadline began, deadline;
    queue::iterator pos;
  };
  // One connected socket per upstream and loop. Its answers find their query by ID; the ID
  // the client chose never reaches the upstream, so two clients' queries cannot collide.
  struct upstreamSock {
    std::string key;
    platform::UdpConn conn;
    std::unordered_map<uint16_t, inFlight*> waiting;
    bool closed = false;
  };

  // A retry thread finished a query this loop handed over.
  void handedBack();

 private:
  void readClients();
  void readUpstream(upstreamSock* s);
  // Runs the query's next attempts until one waits on a socket or the query is done.
  void advance(std::unique_ptr<inFlight> q);
  void finish(std::unique_ptr<inFlight> q);
  std::unique_ptr<inFlight> unlink(inFlight* q);
  Result<upstreamSock*> socketFor(const std::string& upstream);
  void dropSocket(upstreamSock* s, const Error& why);
  void expire(platform::NetDeadline now);
  void endAll();
  void setListening(bool on);
  uint16_t randomID();

  Proxy& proxy_;
  const size_t cap_;
  Fd epoll_, wake_;
  bool listening_ = false;
  size_t active_ = 0;                    // queries this thread carries
  std::atomic<size_t> handedOff_{0};     // queries a retry thread carries
  queue waiting_;                        // by deadline: every attempt has the same limit
  std::unordered_map<std::string, std::unique_ptr<upstreamSock>> sockets_;
  std::vector<std::unique_ptr<upstreamSock>> closed_;  // freed after the events in hand
  std::vector<uint8_t> upstreamBuf_;
  std::array<uint8_t, 512> random_{};
  size_t randomUsed_ = sizeof random_;
};

// The threads that finish queries whose UDP answer calls for TCP.
class Proxy::retryPool {
 public:
  explicit retryPool(Proxy& proxy) : proxy_(proxy) {}
  void start(size_t threads);
  void push(std::unique_ptr<udpLoop::inFlight> q, Result<Msg> udp);
  // Ends the threads once the queue is empty; the proxy's interrupt has ended the exchanges.
  void stop();

 private:
  struct job {
    std::unique_ptr<udpLoop::inFlight> q;
    Result<Msg> udp;
  };
  void work();

  Proxy& proxy_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> jobs_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace torvane::dns
