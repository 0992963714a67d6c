#include "internal/dns/proxy_loop.hpp"

#include "internal/dns/wire.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ldns/ldns.h>

namespace torvane::dns {
namespace {

// epoll tags; every other event carries its upstream socket's address.
enum : uint64_t { kListenerTag, kInterruptTag, kWakeTag };
// Reads per readiness event, so that one busy socket cannot starve the others.
constexpr int kBatch = 64;
constexpr size_t kUDPQueryBuf = 512;  // as the server reads UDP queries
// Sockets to upstreams no longer in the pool go once a loop holds this many.
constexpr size_t kMaxUpstreamSockets = 64;
constexpr int kUpstreamRcvBuf = 4 << 20;

Error interrupted(std::string_view what) {
  return Error(fmt::format("{}: {}", what, platform::ErrNetInterrupted.message()), platform::ErrNetwork);
}

Error sysError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)), platform::ErrNetwork);
}

}  // namespace

Proxy::udpLoop::udpLoop(Proxy& proxy, size_t cap)
    : proxy_(proxy), cap_(std::max<size_t>(cap, 1)), upstreamBuf_(kMaxTCPSize) {}

Proxy::udpLoop::~udpLoop() = default;

Status Proxy::udpLoop::init() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return fail(sysError("epoll"));
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) return fail(sysError("eventfd"));
  for (auto [fd, tag] : {std::pair{proxy_.exchange_.intr.fd(), kInterruptTag}, std::pair{wake_.get(), kWakeTag}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return fail(sysError("epoll_ctl"));
  }
  setListening(true);
  if (!listening_) return fail(sysError("epoll_ctl"));
  return ok();
}

void Proxy::udpLoop::setListening(bool on) {
  if (on == listening_) return;
  int fd = proxy_.udpServer_->fd();
  if (on) {
    // Exclusive: a datagram wakes one loop, not all of them.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenerTag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return;
  } else {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  }
  listening_ = on;
}

void Proxy::udpLoop::run() {
  std::array<epoll_event, kBatch> events{};
  for (;;) {
    if (proxy_.exchange_.intr.fired()) {
      endAll();
      return;
    }
    int timeout = -1;
    if (!waiting_.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.front()->deadline - platform::NetClock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    int n = ::epoll_wait(epoll_.get(), events.data(), kBatch, timeout);
    for (int i = 0; i < n; i++) {
      uint64_t tag = events[i].data.u64;
      if (tag == kListenerTag) {
        readClients();
      } else if (tag == kWakeTag) {
        uint64_t v = 0;
        (void)!::read(wake_.get(), &v, sizeof v);
      } else if (tag != kInterruptTag) {
        readUpstream(static_cast<upstreamSock*>(events[i].data.ptr));
      }
    }
    expire(platform::NetClock::now());
    closed_.clear();
    setListening(active_ + handedOff_.load(std::memory_order_acquire) < cap_);
  }
}

void Proxy::udpLoop::readClients() {
  std::array<uint8_t, kUDPQueryBuf> buf{};
  for (int i = 0; i < kBatch && active_ + handedOff_.load(std::memory_order_acquire) < cap_; i++) {
    platform::AddrPort from;
    auto n = proxy_.udpServer_->tryRecvFrom(buf, from);
    if (!n) {
      if (!n.error().is(platform::ErrNetClosed)) {
        proxy_.logger_->debug("DNS proxy failed to read a query", {{"error", n.error()}});
      }
      return;
    }
    if (!*n) return;
    auto q = std::make_unique<inFlight>();
    q->loop = this;
    q->client = from;
    if (!proxy_.acceptMessage(std::span<const uint8_t>(buf.data(), **n), q->run)) {
      if (q->run.out) {
        if (auto st = proxy_.udpServer_->trySendTo(*q->run.out, from); !st) {
          proxy_.logger_->debug("DNS proxy failed to write reply", {{"error", st.error()}});
        }
      }
      continue;
    }
    active_++;
    proxy_.beginQuery(q->run);
    advance(std::move(q));
  }
}

void Proxy::udpLoop::advance(std::unique_ptr<inFlight> q) {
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
    Result<Bytes> wire = upstreamQueryWire(q->run.wire, id).value_or(Bytes());
    if (wire->empty()) {
      Msg uq = upstreamQuery(q->run.query.get());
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

void Proxy::udpLoop::finish(std::unique_ptr<inFlight> q) {
  active_--;
  if (!q->run.out) return;
  if (auto st = proxy_.udpServer_->trySendTo(*q->run.out, q->client); !st) {
    proxy_.logger_->debug("DNS proxy failed to write reply", {{"error", st.error()}});
  }
}

std::unique_ptr<Proxy::udpLoop::inFlight> Proxy::udpLoop::unlink(inFlight* q) {
  if (q->sock != nullptr && !q->sock->closed) q->sock->waiting.erase(q->id);
  q->sock = nullptr;
  auto owned = std::move(*q->pos);
  waiting_.erase(q->pos);
  return owned;
}

void Proxy::udpLoop::readUpstream(upstreamSock* s) {
  std::span<uint8_t> buf(upstreamBuf_);
  for (int i = 0; i < kBatch && !s->closed; i++) {
    auto n = s->conn.tryRecv(buf);
    if (!n) {
      dropSocket(s, n.error());
      return;
    }
    if (!*n) return;
    auto dgram = buf.first(**n);
    if (dgram.size() < 2) continue;  // not even an ID to tell whose it is
    auto it = s->waiting.find(wireID(dgram));
    if (it == s->waiting.end()) continue;  // late, stray or forged
    inFlight* q = it->second;
    auto reply = readUDPReply(q->run.query.get(), q->id, dgram);
    if (reply && !*reply) continue;  // about another question: keep waiting
    auto owned = unlink(q);
    if (needsTCPRetry(reply)) {
      active_--;
      handedOff_.fetch_add(1, std::memory_order_acq_rel);
      proxy_.retries_->push(std::move(owned), std::move(reply));
      continue;
    }
    owned->run.answerWire = dgram;
    proxy_.attemptDone(owned->run, std::move(reply), platform::NetClock::now() - owned->began);
    owned->run.answerWire = {};
    advance(std::move(owned));
  }
}

Result<Proxy::udpLoop::upstreamSock*> Proxy::udpLoop::socketFor(const std::string& upstream) {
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
      closed_.push_back(std::move(it->second));
      it = sockets_.erase(it);
    }
  }
  // Every query of this loop to the upstream answers on this socket.
  conn->setReceiveBuffer(kUpstreamRcvBuf);
  auto s = std::make_unique<upstreamSock>(upstreamSock{upstream, std::move(*conn), {}, false});
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = s.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s->conn.fd(), &ev) != 0) {
    return fail(sysError(fmt::format("dial udp {}", upstream)));
  }
  return sockets_.emplace(upstream, std::move(s)).first->second.get();
}

// A socket that failed is not used again; every query waiting on it has failed with it.
void Proxy::udpLoop::dropSocket(upstreamSock* s, const Error& why) {
  if (s->closed) return;
  s->closed = true;
  auto waiting = std::move(s->waiting);
  if (auto it = sockets_.find(s->key); it != sockets_.end() && it->second.get() == s) {
    closed_.push_back(std::move(it->second));
    sockets_.erase(it);
  }
  for (auto& [id, q] : waiting) {
    auto owned = unlink(q);
    proxy_.attemptDone(owned->run, fail(why), platform::NetClock::now() - owned->began);
    advance(std::move(owned));
  }
}

void Proxy::udpLoop::expire(platform::NetDeadline now) {
  // Only the attempts already waiting: the ones that follow start their own limit.
  for (size_t n = waiting_.size(); n > 0 && !waiting_.empty() && waiting_.front()->deadline <= now; n--) {
    auto owned = unlink(waiting_.front().get());
    proxy_.attemptDone(owned->run, fail(Error("read udp: " + platform::ErrNetTimeout.message(), platform::ErrNetTimeout)),
                       now - owned->began);
    advance(std::move(owned));
  }
}

void Proxy::udpLoop::endAll() {
  setListening(false);
  while (!waiting_.empty()) {
    auto owned = unlink(waiting_.front().get());
    proxy_.attemptDone(owned->run, fail(interrupted("read udp")), platform::NetClock::now() - owned->began);
    advance(std::move(owned));  // every further attempt fails at once
  }
  sockets_.clear();
  closed_.clear();
}

void Proxy::udpLoop::handedBack() {
  handedOff_.fetch_sub(1, std::memory_order_acq_rel);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

uint16_t Proxy::udpLoop::randomID() {
  if (randomUsed_ + 2 > random_.size()) {
    if (::getrandom(random_.data(), random_.size(), 0) != static_cast<ssize_t>(random_.size())) {
      for (auto& b : random_) b = static_cast<uint8_t>(b * 131 + 7 + randomUsed_);
    }
    randomUsed_ = 0;
  }
  uint16_t id = static_cast<uint16_t>((random_[randomUsed_] << 8) | random_[randomUsed_ + 1]);
  randomUsed_ += 2;
  return id;
}

// --- the retry threads ---

void Proxy::retryPool::start(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); i++) threads_.emplace_back([this] { work(); });
}

void Proxy::retryPool::push(std::unique_ptr<udpLoop::inFlight> q, Result<Msg> udp) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(job{std::move(q), std::move(udp)});
  }
  cv_.notify_one();
}

void Proxy::retryPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Proxy::retryPool::work() {
  for (;;) {
    job j;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto& q = *j.q;
    Msg uq = upstreamQuery(q.run.query.get());
    ldns_pkt_set_id(uq.get(), q.id);
    auto reply = finishUDPExchange(proxy_.exchange_, uq.get(), q.run.upstream(), std::move(j.udp));
    proxy_.attemptDone(q.run, std::move(reply), platform::NetClock::now() - q.began);
    proxy_.runBlocking(q.run);
    if (q.run.out) {
      if (auto st = proxy_.udpServer_->sendTo(*q.run.out, q.client); !st) {
        proxy_.logger_->debug("DNS proxy failed to write reply", {{"error", st.error()}});
      }
    }
    udpLoop* loop = q.loop;
    j.q.reset();
    loop->handedBack();
  }
}

}  // namespace torvane::dns
