// A scripted DNS upstream for tests: UDP and TCP on one address and port, each query
// handed to a script that says what to send back (a message, raw bytes, stray datagrams
// first, or nothing at all).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/dns/message.hpp"
#include "internal/platform/sockets.hpp"

// Last: its C headers define names that must not reach the standard headers.
#include <ldns/ldns.h>

namespace torvane::dns::testing {

struct Action {
  Action() = default;
  explicit Action(Msg m) : msg(std::move(m)) {}
  static Action rawBytes(Bytes b) {
    Action a;
    a.raw = std::move(b);
    return a;
  }
  static Action hanging() {
    Action a;
    a.hang = true;
    return a;
  }
  Msg msg;                    // sent when set
  std::optional<Bytes> raw;   // sent instead of msg when set
  std::vector<Bytes> before;  // UDP datagrams sent ahead of the answer
  bool hang = false;          // TCP: keep the connection open without answering
};
using Script = std::function<Action(const ldns_pkt* query, bool tcp)>;

inline Msg parseOrDie(std::span<const uint8_t> wire) {
  auto m = parseMsg(wire);
  return m ? std::move(*m) : Msg();
}

// A reply to q (its ID and question) with the given records, each in ldns's text form.
inline Msg makeReply(const ldns_pkt* q, ldns_pkt_rcode rcode, const std::vector<std::string>& answer,
                     const std::vector<std::string>& authority = {}, const std::vector<std::string>& additional = {}) {
  Msg m(ldns_pkt_new());
  ldns_pkt_set_id(m.get(), ldns_pkt_id(q));
  ldns_pkt_set_qr(m.get(), true);
  ldns_pkt_set_rd(m.get(), ldns_pkt_rd(q));
  ldns_pkt_set_ra(m.get(), true);
  ldns_pkt_set_rcode(m.get(), rcode);
  ldns_pkt_push_rr(m.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(q), 0)));
  auto push = [&](ldns_pkt_section sec, const std::vector<std::string>& rrs) {
    for (const auto& s : rrs) {
      ldns_rr* rr = nullptr;
      if (ldns_rr_new_frm_str(&rr, s.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) ldns_pkt_push_rr(m.get(), sec, rr);
    }
  };
  push(LDNS_SECTION_ANSWER, answer);
  push(LDNS_SECTION_AUTHORITY, authority);
  push(LDNS_SECTION_ADDITIONAL, additional);
  if (ldns_pkt_edns(q)) ldns_pkt_set_edns_udp_size(m.get(), 1232);
  return m;
}

// A client query in wire form.
inline Bytes makeQuery(const std::string& name, ldns_rr_type type, uint16_t id, int ednsSize = -1, bool doBit = false) {
  ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
  ldns_pkt* q = ldns_pkt_query_new(owner, type, LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(q, id);
  if (ednsSize >= 0) {
    ldns_pkt_set_edns_udp_size(q, static_cast<uint16_t>(ednsSize));
    q->_edns_present = 1;
    if (doBit) ldns_pkt_set_edns_do(q, true);
  }
  Msg owned(q);
  auto wire = packMsg(q);
  return wire ? *wire : Bytes();
}

class FakeUpstream {
 public:
  FakeUpstream(const std::string& ip, Script script, uint16_t port = 0) : script_(std::move(script)) {
    auto intr = platform::NetInterrupt::make();
    intr_ = *intr;
    for (int tries = 0; tries < 50 && !tcp_; tries++) {
      auto udp = platform::UdpListener::listen(*platform::AddrPort::parse(ip + ":" + std::to_string(port)));
      if (!udp) continue;
      auto at = udp->localAddr();
      auto tcp = platform::TcpListener::listen(*at);
      if (!tcp) continue;
      addr_ = at->str();
      udp_.emplace(std::move(*udp));
      tcp_.emplace(std::move(*tcp));
    }
    if (!tcp_) return;
    threads_.emplace_back([this] { serveUDP(); });
    for (int i = 0; i < 4; i++) threads_.emplace_back([this] { serveTCP(); });
  }
  ~FakeUpstream() {
    intr_.fire();
    if (udp_) udp_->shutdown();
    if (tcp_) tcp_->shutdown();
    for (auto& t : threads_) t.join();
  }
  const std::string& addr() const { return addr_; }
  int udpQueries() const { return udpQueries_.load(); }
  int tcpQueries() const { return tcpQueries_.load(); }
  int queries() const { return udpQueries() + tcpQueries(); }

 private:
  void serveUDP() {
    std::array<uint8_t, 65535> buf{};
    platform::AddrPort from;
    for (;;) {
      auto n = udp_->recvFrom(buf, from);
      if (!n) return;
      Msg q = parseOrDie(std::span<const uint8_t>(buf.data(), *n));
      if (!q) continue;
      udpQueries_++;
      Action a = script_(q.get(), false);
      for (const auto& b : a.before) (void)udp_->sendTo(b, from);
      if (a.raw) (void)udp_->sendTo(*a.raw, from);
      else if (a.msg) {
        auto w = packMsg(a.msg.get());
        if (w) (void)udp_->sendTo(*w, from);
      }
    }
  }
  void serveTCP() {
    for (;;) {
      auto conn = tcp_->accept();
      if (!conn) return;
      auto deadline = platform::NetClock::now() + std::chrono::seconds(30);
      std::array<uint8_t, 2> len{};
      if (!conn->readFull(len, deadline, intr_)) continue;
      Bytes body((size_t{len[0]} << 8) | len[1]);
      if (!conn->readFull(body, deadline, intr_)) continue;
      Msg q = parseOrDie(body);
      if (!q) continue;
      tcpQueries_++;
      Action a = script_(q.get(), true);
      if (a.hang) {
        std::array<uint8_t, 1> none{};
        (void)conn->readFull(none, deadline, intr_);
        continue;
      }
      Bytes out;
      if (a.raw) out = *a.raw;
      else if (a.msg) out = packMsg(a.msg.get()).value_or(Bytes());
      else continue;
      Bytes framed{static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
      framed.insert(framed.end(), out.begin(), out.end());
      (void)conn->writeAll(framed, deadline, intr_);
    }
  }

  Script script_;
  platform::NetInterrupt intr_;
  std::optional<platform::UdpListener> udp_;
  std::optional<platform::TcpListener> tcp_;
  std::string addr_;
  std::vector<std::thread> threads_;
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
};

}  // namespace torvane::dns::testing
