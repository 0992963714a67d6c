#include "internal/dns/proxy_loop.hpp"

#include "internal/dns/wire.hpp"

#include <ldns/ldns.h>

namespace torvane::dns {
namespace {

// Poller tokens; every other one is the `watched` an event is about: an upstream socket or
// a TCP client.
enum : uint64_t { kListenerTag, kInterruptTag, kTCPListenerTag };
// Reads per readiness event, so that one busy socket cannot starve the others.
constexpr size_t kBatch = 64;
constexpr size_t kUDPQueryBuf = 512;  // as the server reads UDP queries
// Datagrams one read takes: a burst costs one system call per this many, and a lone
// datagram one call instead of two (the second finding the queue empty).
constexpr size_t kClientSlots = 16;
constexpr size_t kUpstreamSlots = 8;
// Sockets to upstreams no longer in the pool go once a loop holds this many.
constexpr size_t kMaxUpstreamSockets = 64;
constexpr int kUpstreamRcvBuf = 4 << 20;

Error interrupted(std::string_view what) {
  return Error(fmt::format("{}: {}", what, platform::ErrNetInterrupted.message()), platform::ErrNetwork);
}

// A watched's token; the pointer is taken as a `watched*` on both ways.
template <class Watched>
uint64_t tokenOf(Watched* w) {
  return reinterpret_cast<uintptr_t>(w);
}

}  // namespace

size_t Proxy::ioLoop::addrHash::operator()(const platform::AddrPort& a) const noexcept {
  const auto& b = a.addr.bytes();
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t x : b) h = (h ^ x) * 1099511628211ull;
  h = (h ^ (a.port & 0xff)) * 1099511628211ull;
  h = (h ^ (a.port >> 8)) * 1099511628211ull;
  return static_cast<size_t>(h);
}

Proxy::ioLoop::ioLoop(Proxy& proxy, limits lim)
    : proxy_(proxy),
      lim_(lim),
      clientBufs_(kClientSlots * kUDPQueryBuf),
      // Left uninitialised: the pages an answer never reaches stay unused memory.
      upstreamBufs_(std::make_unique_for_overwrite<uint8_t[]>(kUpstreamSlots * kMaxTCPSize)) {
  clientSlots_.resize(kClientSlots);
  for (size_t i = 0; i < kClientSlots; i++) clientSlots_[i].buf = std::span(clientBufs_).subspan(i * kUDPQueryBuf, kUDPQueryBuf);
  upstreamSlots_.resize(kUpstreamSlots);
  for (size_t i = 0; i < kUpstreamSlots; i++) upstreamSlots_[i].buf = {upstreamBufs_.get() + i * kMaxTCPSize, kMaxTCPSize};
}

Proxy::ioLoop::~ioLoop() = default;

Status Proxy::ioLoop::init() {
  auto poller = platform::Poller::make();
  if (!poller) return fail(poller.error());
  poller_.emplace(std::move(*poller));
  if (auto st = poller_->add(proxy_.exchange_.intr.waitable(), kInterruptTag); !st) return st;
  // Exclusive: a datagram or a connection wakes one loop, not all of them.
  if (auto st = poller_->add(proxy_.udpServer_->waitable(), kListenerTag, true); !st) return st;
  listening_ = true;
  if (auto st = poller_->add(proxy_.tcpServer_->waitable(), kTCPListenerTag, true); !st) return st;
  accepting_ = true;
  return ok();
}

void Proxy::ioLoop::setListening(bool on) {
  if (on == listening_) return;
  auto fd = proxy_.udpServer_->waitable();
  if (on) {
    if (!poller_->add(fd, kListenerTag, true)) return;
  } else {
    poller_->remove(fd);
  }
  listening_ = on;
}

void Proxy::ioLoop::setAccepting(bool on) {
  if (on == accepting_) return;
  auto fd = proxy_.tcpServer_->waitable();
  if (on) {
    if (!poller_->add(fd, kTCPListenerTag, true)) return;
  } else {
    poller_->remove(fd);
  }
  accepting_ = on;
}

void Proxy::ioLoop::run() {
  std::array<uint64_t, kBatch> tokens{};
  for (;;) {
    if (proxy_.exchange_.intr.fired()) {
      endAll();
      return;
    }
    std::optional<platform::NetDeadline> next;
    if (!waiting_.empty()) next = waiting_.front()->deadline;
    if (!idle_.empty() && (!next || idle_.front()->deadline < *next)) next = idle_.front()->deadline;
    std::optional<std::chrono::milliseconds> timeout;
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - platform::NetClock::now());
      timeout = std::chrono::milliseconds(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    platform::Poller::Ready ready;
    if (auto r = poller_->wait(tokens, timeout)) ready = *r;
    for (size_t i = 0; i < ready.n; i++) {
      uint64_t tag = tokens[i];
      if (tag == kListenerTag) {
        readClients();
      } else if (tag == kTCPListenerTag) {
        acceptClients();
      } else if (tag != kInterruptTag) {
        auto* w = reinterpret_cast<watched*>(static_cast<uintptr_t>(tag));
        if (w->client) {
          readClient(static_cast<tcpClient*>(w));
        } else {
          readUpstream(static_cast<upstreamSock*>(w));
        }
      }
    }
    if (ready.woken) takeBack();  // a worker or a retry thread wakes the loop after handing one back
    expire(platform::NetClock::now());
    takeTurns();
    closed_.clear();
    closedClients_.clear();
    setListening(canRead());
    setAccepting(canAccept());
  }
}

void Proxy::ioLoop::readClients() {
  size_t budget = kBatch;
  while (budget > 0 && canRead()) {
    size_t want = std::min(budget, clientSlots_.size());
    auto got = proxy_.udpServer_->tryRecvBatch(std::span(clientSlots_).first(want));
    if (!got) {
      if (!got.error().is(platform::ErrNetClosed)) {
        proxy_.logger_->debug("DNS proxy failed to read a query", {{"error", got.error()}});
      }
      return;
    }
    budget -= std::min(budget, *got);
    for (size_t i = 0; i < *got; i++) {
      const auto& d = clientSlots_[i];
      clientQuery(d.buf.first(d.n), d.from, d.arrived);
    }
    // Fewer than asked for: the queue is empty, and no read need find that out.
    if (*got < want) return;
  }
}

bool Proxy::ioLoop::canRead() const {
  if (waitingCount_ >= lim_.waiting || followers_ >= lim_.waiting) return false;
  // With every slot taken, only a little more is read: the rest stays in the socket's
  // queue for the other loops, which may have room. One client alone never takes every
  // slot, so past its own share the loop goes on reading, and drops, its flood.
  return active_ + handedOff_.load(std::memory_order_acquire) < lim_.inFlight || waitingCount_ < kClientSlots;
}

bool Proxy::ioLoop::fresh(platform::NetDeadline arrived, platform::NetDeadline now) const {
  return now - arrived <= proxy_.opts_.queueLimit;
}

void Proxy::ioLoop::clientQuery(std::span<const uint8_t> dgram, const platform::AddrPort& from,
                                platform::NetDeadline arrived) {
  if (!fresh(arrived, platform::NetClock::now())) return;  // waited too long in the socket's queue
  auto [it, added] = sources_.try_emplace(from);
  source& s = it->second;
  if (added) s.addr = from;
  // Taken up at once only while the client has nothing waiting, so that its queries keep
  // their order.
  if (s.waiting.empty() && s.inFlight < lim_.sourceInFlight) {
    if (follow(dgram, s)) return;
    if (active_ + handedOff_.load(std::memory_order_acquire) < lim_.inFlight) {
      lead(dgram, s);
      return;
    }
  }
  if (s.waiting.size() >= lim_.sourceWaiting) return;  // the client has more waiting than it can use
  s.waiting.push_back(waitingQuery{Bytes(dgram.begin(), dgram.end()), arrived});
  waitingCount_++;
  if (!s.inTurn) {
    turns_.push_back(from);
    s.inTurn = true;
  }
}

bool Proxy::ioLoop::follow(std::span<const uint8_t> dgram, source& s) {
  if (dgram.size() < kHeaderLen || followers_ >= lim_.waiting || shared_.empty()) return false;
  auto it = shared_.find(std::string_view(reinterpret_cast<const char*>(dgram.data()) + 2, dgram.size() - 2));
  if (it == shared_.end()) return false;
  it->second->followers.push_back(follower{s.addr, wireID(dgram), &s});
  s.inFlight++;
  followers_++;
  proxy_.counters_.queries.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Proxy::ioLoop::lead(std::span<const uint8_t> dgram, source& s) {
  auto q = std::make_unique<inFlight>();
  q->loop = this;
  q->client = s.addr;
  if (!proxy_.acceptMessage(dgram, q->run)) {
    if (q->run.out) {
      if (auto st = proxy_.udpServer_->trySendTo(*q->run.out, s.addr); !st) {
        proxy_.logger_->debug("DNS proxy failed to write reply", {{"error", st.error()}});
      }
    }
    settle(s);
    return;
  }
  q->src = &s;
  s.inFlight++;
  active_++;
  // A query read from its wire form always has its question, and so an answer, to share.
  if (q->run.layout) {
    std::string key(reinterpret_cast<const char*>(dgram.data()) + 2, dgram.size() - 2);
    if (shared_.try_emplace(key, q.get()).second) q->shareKey = std::move(key);
  }
  proxy_.beginQuery(q->run);
  advance(std::move(q));
}

void Proxy::ioLoop::takeTurns() {
  auto now = platform::NetClock::now();
  while (!turns_.empty() && active_ + handedOff_.load(std::memory_order_acquire) < lim_.inFlight) {
    auto it = sources_.find(turns_.front());
    turns_.pop_front();
    if (it == sources_.end()) continue;
    source& s = it->second;
    s.inTurn = false;
    // Its turn comes again when one of its queries ends.
    if (s.inFlight >= lim_.sourceInFlight) continue;
    if (s.waiting.empty()) continue;
    waitingQuery w = std::move(s.waiting.front());
    s.waiting.pop_front();
    waitingCount_--;
    if (!s.waiting.empty()) {
      turns_.push_back(s.addr);
      s.inTurn = true;
    }
    if (!fresh(w.arrived, now)) {
      // Dropped unanswered; a client with nothing else is forgotten.
      if (s.inFlight == 0 && s.waiting.empty()) sources_.erase(it);
      continue;
    }
    if (!follow(w.wire, s)) lead(w.wire, s);
  }
}

void Proxy::ioLoop::release(source& s) {
  s.inFlight--;
  settle(s);
}

void Proxy::ioLoop::settle(source& s) {
  if (s.inFlight == 0 && s.waiting.empty()) {
    sources_.erase(s.addr);
    return;
  }
  if (!s.waiting.empty() && !s.inTurn) {
    turns_.push_back(s.addr);
    s.inTurn = true;
  }
}

void Proxy::ioLoop::unshare(inFlight& q) {
  if (q.shareKey.empty()) return;
  if (auto it = shared_.find(q.shareKey); it != shared_.end() && it->second == &q) shared_.erase(it);
  q.shareKey.clear();
}

void Proxy::ioLoop::sendAnswers(inFlight& q, bool blocking) {
  auto send = [&](std::span<const uint8_t> out, const platform::AddrPort& to) {
    auto st = blocking ? proxy_.udpServer_->sendTo(out, to) : proxy_.udpServer_->trySendTo(out, to);
    if (!st) proxy_.logger_->debug("DNS proxy failed to write reply", {{"error", st.error()}});
  };
  if (q.run.out) send(*q.run.out, q.client);
  for (const auto& f : q.followers) {
    if (q.run.endedIn != nullptr) q.run.endedIn->fetch_add(1, std::memory_order_relaxed);
    if (!q.run.out || q.run.out->size() < 2) continue;
    Bytes out = *q.run.out;
    out[0] = static_cast<uint8_t>(f.id >> 8);
    out[1] = static_cast<uint8_t>(f.id);
    send(out, f.client);
  }
}

void Proxy::ioLoop::deliver(inFlight& q) {
  unshare(q);
  sendAnswers(q, false);
  for (const auto& f : q.followers) {
    followers_--;
    release(*f.src);
  }
  q.followers.clear();
  release(*q.src);
}

void Proxy::ioLoop::advance(std::unique_ptr<inFlight> q) {
  const auto& intr = proxy_.exchange_.intr;
  while (!q->run.done) {
    const std::string& upstream = q->run.upstream();
    auto began = platform::NetClock::now();
    auto failed = [&](Error e) { proxy_.attemptDone(q->run, fail(std::move(e)), platform::NetClock::now() - began); };
    if (intr.fired()) {
      failed(interrupted(fmt::format("dial udp {}", upstream)));
      continue;
    }
    auto sock = socketFor(upstream);
    if (!sock) {
      failed(sock.error());
      continue;
    }
    uint16_t id = randomID();
    while ((*sock)->waiting.contains(id)) id = randomID();
    Result<Bytes> wire = Bytes();
    if (q->run.layout) wire = upstreamQueryWire(q->run.wire, *q->run.layout, id).value_or(Bytes());
    if (wire->empty()) {
      Msg uq = upstreamQuery(q->run.query());
      ldns_pkt_set_id(uq.get(), id);
      wire = packMsg(uq.get());
    }
    if (!wire) {
      failed(wire.error());
      continue;
    }
    if (auto st = (*sock)->conn.send(*wire); !st) {
      dropSocket(*sock, st.error());
      failed(st.error());
      continue;
    }
    q->id = id;
    q->sock = *sock;
    q->began = began;
    q->deadline = began + proxy_.exchange_.timeout;
    (*sock)->waiting.emplace(id, q.get());
    inFlight* raw = q.get();
    waiting_.push_back(std::move(q));
    raw->pos = std::prev(waiting_.end());
    return;
  }
  finish(std::move(q));
}

void Proxy::ioLoop::finish(std::unique_ptr<inFlight> q) {
  active_--;
  deliver(*q);
}

std::unique_ptr<Proxy::ioLoop::inFlight> Proxy::ioLoop::unlink(inFlight* q) {
  if (q->sock != nullptr && !q->sock->closed) q->sock->waiting.erase(q->id);
  q->sock = nullptr;
  auto owned = std::move(*q->pos);
  waiting_.erase(q->pos);
  return owned;
}

void Proxy::ioLoop::readUpstream(upstreamSock* s) {
  size_t budget = kBatch;
  while (budget > 0 && !s->closed) {
    auto got = s->conn.tryRecvBatch(upstreamSlots_);
    if (!got) {
      dropSocket(s, got.error());
      return;
    }
    budget -= std::min(budget, *got);
    for (size_t i = 0; i < *got && !s->closed; i++) upstreamAnswer(s, upstreamSlots_[i].buf.first(upstreamSlots_[i].n));
    // Fewer than there is room for: the queue is empty, and no read need find that out.
    if (*got < upstreamSlots_.size()) return;
  }
}

void Proxy::ioLoop::upstreamAnswer(upstreamSock* s, std::span<const uint8_t> dgram) {
  if (dgram.size() < 2) return;  // not even an ID to tell whose it is
  auto it = s->waiting.find(wireID(dgram));
  if (it == s->waiting.end()) return;  // late, stray or forged
  inFlight* q = it->second;
  if (auto plain = q->run.layout ? plainAnswer(q->run.wire, *q->run.layout, dgram) : std::nullopt) {
    auto owned = unlink(q);
    owned->run.answerWire = dgram;
    owned->run.plain = &*plain;
    proxy_.plainAttemptDone(owned->run, platform::NetClock::now() - owned->began);
    owned->run.answerWire = {};
    owned->run.plain = nullptr;
    advance(std::move(owned));
    return;
  }
  auto reply = readUDPReply(q->run.query(), q->id, dgram);
  if (reply && !*reply) return;  // about another question: keep waiting
  auto owned = unlink(q);
  if (needsTCPRetry(reply)) {
    active_--;
    handedOff_.fetch_add(1, std::memory_order_acq_rel);
    // New identical queries start their own exchange: the followers stay with this one.
    unshare(*owned);
    proxy_.retries_->push([this, q = std::move(owned), udp = std::move(reply)]() mutable {
      finishRetry(std::move(q), std::move(udp));
    });
    return;
  }
  owned->run.answerWire = dgram;
  proxy_.attemptDone(owned->run, std::move(reply), platform::NetClock::now() - owned->began);
  owned->run.answerWire = {};
  advance(std::move(owned));
}

Result<Proxy::ioLoop::upstreamSock*> Proxy::ioLoop::socketFor(const std::string& upstream) {
  if (auto it = sockets_.find(upstream); it != sockets_.end()) return it->second.get();
  auto to = upstreamAddr(upstream);
  if (!to) return fail(to.error());
  auto conn = platform::UdpConn::dial(*to, proxy_.exchange_.intr);
  if (!conn) return fail(conn.error());
  if (sockets_.size() >= kMaxUpstreamSockets) {
    for (auto it = sockets_.begin(); it != sockets_.end();) {
      if (!it->second->waiting.empty()) {
        ++it;
        continue;
      }
      it->second->closed = true;
      poller_->remove(it->second->conn.waitable());
      closed_.push_back(std::move(it->second));
      it = sockets_.erase(it);
    }
  }
  // Every query of this loop to the upstream answers on this socket.
  conn->setReceiveBuffer(kUpstreamRcvBuf);
  auto s = std::make_unique<upstreamSock>(upstreamSock{{}, upstream, std::move(*conn), {}, false});
  if (auto st = poller_->add(s->conn.waitable(), tokenOf(static_cast<watched*>(s.get()))); !st) {
    return fail(wrap(fmt::format("dial udp {}", upstream), st.error()));
  }
  return sockets_.emplace(upstream, std::move(s)).first->second.get();
}

// A socket that failed is not used again; every query waiting on it has failed with it.
void Proxy::ioLoop::dropSocket(upstreamSock* s, const Error& why) {
  if (s->closed) return;
  s->closed = true;
  auto waiting = std::move(s->waiting);
  if (auto it = sockets_.find(s->key); it != sockets_.end() && it->second.get() == s) {
    // Before the socket closes: a poller need not forget a closed socket by itself.
    poller_->remove(s->conn.waitable());
    closed_.push_back(std::move(it->second));
    sockets_.erase(it);
  }
  for (auto& [id, q] : waiting) {
    auto owned = unlink(q);
    proxy_.attemptDone(owned->run, fail(why), platform::NetClock::now() - owned->began);
    advance(std::move(owned));
  }
}

void Proxy::ioLoop::expire(platform::NetDeadline now) {
  while (!idle_.empty() && idle_.front()->deadline <= now) closeClient(idle_.front().get());
  // Only the attempts already waiting: the ones that follow start their own limit.
  for (size_t n = waiting_.size(); n > 0 && !waiting_.empty() && waiting_.front()->deadline <= now; n--) {
    auto owned = unlink(waiting_.front().get());
    proxy_.attemptDone(owned->run, fail(Error("read udp: " + platform::ErrNetTimeout.message(), platform::ErrNetTimeout)),
                       now - owned->began);
    advance(std::move(owned));
  }
}

void Proxy::ioLoop::endAll() {
  setListening(false);
  // Queries still waiting for their turn go unanswered, as the ones in the socket's queue.
  turns_.clear();
  for (auto it = sources_.begin(); it != sources_.end();) {
    waitingCount_ -= it->second.waiting.size();
    it->second.waiting.clear();
    it->second.inTurn = false;
    it = it->second.inFlight == 0 ? sources_.erase(it) : std::next(it);
  }
  while (!waiting_.empty()) {
    auto owned = unlink(waiting_.front().get());
    proxy_.attemptDone(owned->run, fail(interrupted("read udp")), platform::NetClock::now() - owned->began);
    advance(std::move(owned));  // every further attempt fails at once
  }
  sockets_.clear();
  closed_.clear();
  // From now on the retry threads answer what they finish themselves.
  std::vector<std::unique_ptr<inFlight>> retried;
  {
    MutexLock lock(backMu_);
    ended_ = true;
    retried.swap(retried_);
  }
  for (auto& q : retried) {
    handedOff_.fetch_sub(1, std::memory_order_acq_rel);
    deliver(*q);
  }
  // Connections whose query a worker answers stay until the workers are done with them.
  setAccepting(false);
  while (!idle_.empty()) closeClient(idle_.front().get());
  closedClients_.clear();
}

void Proxy::ioLoop::handBack(std::unique_ptr<inFlight> q) {
  {
    MutexLock lock(backMu_);
    if (!ended_) {
      retried_.push_back(std::move(q));
      poller_->wake();
      return;
    }
  }
  // The loop is gone, and with it the clients' accounts: only the answers are left to send.
  sendAnswers(*q, true);
}

uint16_t Proxy::ioLoop::randomID() {
  if (randomUsed_ + 2 > random_.size()) {
    if (!platform::fillRandom(random_)) {
      for (auto& b : random_) b = static_cast<uint8_t>(b * 131 + 7 + randomUsed_);
    }
    randomUsed_ = 0;
  }
  uint16_t id = static_cast<uint16_t>((random_[randomUsed_] << 8) | random_[randomUsed_ + 1]);
  randomUsed_ += 2;
  return id;
}

void Proxy::ioLoop::finishRetry(std::unique_ptr<inFlight> q, Result<Msg> udp) {
  Msg uq = upstreamQuery(q->run.query());
  ldns_pkt_set_id(uq.get(), q->id);
  auto reply = finishUDPExchange(proxy_.exchange_, uq.get(), q->run.upstream(), std::move(udp));
  proxy_.attemptDone(q->run, std::move(reply), platform::NetClock::now() - q->began);
  proxy_.runBlocking(q->run);
  handBack(std::move(q));
}

// --- TCP clients ---

void Proxy::ioLoop::acceptClients() {
  for (size_t i = 0; i < kBatch && canAccept(); i++) {
    auto conn = proxy_.tcpServer_->tryAccept();
    if (!conn) {
      if (!conn.error().is(platform::ErrNetClosed)) {
        proxy_.logger_->debug("DNS proxy failed to accept a connection", {{"error", conn.error()}});
      }
      return;
    }
    if (!*conn) return;
    // Full: the connection idle the longest makes room, as a client must expect of any
    // server (it opens a new one).
    if (idle_.size() + busy_.size() >= lim_.tcpConnections) closeClient(idle_.front().get());
    auto c = std::make_unique<tcpClient>(std::move(**conn));
    c->frame.resize(2);
    c->deadline = platform::NetClock::now() + proxy_.opts_.tcpIdleTimeout;
    tcpClient* raw = c.get();
    idle_.push_back(std::move(c));
    raw->pos = std::prev(idle_.end());
    if (!watch(raw)) closeClient(raw);
  }
}

bool Proxy::ioLoop::watch(tcpClient* c) {
  return poller_->add(c->conn.waitable(), tokenOf(static_cast<watched*>(c))).has_value();
}

void Proxy::ioLoop::readClient(tcpClient* c) {
  while (!c->closed) {
    auto n = c->conn.tryRead(std::span<uint8_t>(c->frame).subspan(c->got));
    if (!n || (*n && **n == 0)) {  // an error, or the client closed
      closeClient(c);
      return;
    }
    if (!*n) return;  // the rest has not come yet
    c->got += **n;
    if (c->got == 2) c->frame.resize(2 + ((size_t{c->frame[0]} << 8) | c->frame[1]));
    if (c->got < c->frame.size()) continue;
    // A whole query: the connection rests with a worker until its answer is written, so
    // the client's next query waits for this answer, as it would on a blocking server.
    poller_->remove(c->conn.waitable());
    c->busy = true;
    busy_.splice(busy_.end(), idle_, c->pos);
    Bytes msg(c->frame.begin() + 2, c->frame.end());
    c->frame.resize(2);
    c->got = 0;
    proxy_.tcpQueries_->push([this, c, msg = std::move(msg)] { answerClient(c, msg); });
    return;
  }
}

void Proxy::ioLoop::answerClient(tcpClient* c, const Bytes& msg) {
  auto reply = proxy_.serveMessage(msg, true);
  // Before the write: the client may ask again (or open another connection) as soon as it
  // has the answer, and the order of idle connections must already count this one.
  c->deadline = platform::NetClock::now() + proxy_.opts_.tcpIdleTimeout;
  if (reply) c->keep = proxy_.writeTCPReply(c->conn, *reply);
  clientBack(c);
}

void Proxy::ioLoop::clientBack(tcpClient* c) {
  {
    MutexLock lock(backMu_);
    back_.push_back(c);
  }
  poller_->wake();
}

void Proxy::ioLoop::takeBack() {
  std::vector<tcpClient*> back;
  std::vector<std::unique_ptr<inFlight>> retried;
  {
    MutexLock lock(backMu_);
    back.swap(back_);
    retried.swap(retried_);
  }
  for (auto& q : retried) {
    handedOff_.fetch_sub(1, std::memory_order_acq_rel);
    deliver(*q);
  }
  for (tcpClient* c : back) {
    c->busy = false;
    // Workers hand connections back in about the order they answered, not exactly: keep
    // the list in deadline order, so the one idle the longest is first.
    auto at = idle_.end();
    while (at != idle_.begin() && (*std::prev(at))->deadline > c->deadline) --at;
    idle_.splice(at, busy_, c->pos);
    if (!c->keep || !watch(c)) closeClient(c);
  }
}

void Proxy::ioLoop::closeClient(tcpClient* c) {
  if (c->closed) return;
  c->closed = true;
  poller_->remove(c->conn.waitable());
  clientList& from = c->busy ? busy_ : idle_;
  closedClients_.push_back(std::move(*c->pos));
  from.erase(c->pos);
}

}  // namespace torvane::dns
