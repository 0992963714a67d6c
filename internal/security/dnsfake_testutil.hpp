// A tiny DNS server on a loopback UDP port for tests of the public-resolver path: it answers
// A and AAAA questions from a fixed table and counts the questions it got.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/cpnet.hpp"

// Last: its C headers define names that must not reach the standard headers.
#include <ldns/ldns.h>

namespace torvane::security::testing {

class DNSFake {
 public:
  // names: "cp.test" -> {"127.0.0.1", "::1"}
  explicit DNSFake(std::map<std::string, std::vector<std::string>> names) : names_(std::move(names)) {
    auto s = platform::UdpSocket::bind("127.0.0.1", 0);
    if (!s) return;
    sock_ = std::move(*s);
    thread_ = std::thread([this] { serve(); });
  }
  ~DNSFake() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(sock_.localPort()); }
  size_t questions() const { return questions_.load(); }

 private:
  void serve() {
    while (!stop_) {
      auto d = sock_.recvFrom(std::chrono::milliseconds(50));
      if (!d || !*d) continue;
      ldns_pkt* q = nullptr;
      if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>((*d)->data.data()), (*d)->data.size()) != LDNS_STATUS_OK) continue;
      ++questions_;
      ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
      ldns_pkt* a = ldns_pkt_new();
      ldns_pkt_set_id(a, ldns_pkt_id(q));
      ldns_pkt_set_qr(a, true);
      ldns_pkt_set_rd(a, ldns_pkt_rd(q));
      ldns_pkt_set_ra(a, true);
      if (question != nullptr) {
        ldns_pkt_push_rr(a, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
        char* owner = ldns_rdf2str(ldns_rr_owner(question));
        std::string name = owner ? owner : "";
        free(owner);
        if (!name.empty() && name.back() == '.') name.pop_back();
        auto it = names_.find(name);
        ldns_rr_type type = ldns_rr_get_type(question);
        if (it == names_.end()) {
          ldns_pkt_set_rcode(a, LDNS_RCODE_NXDOMAIN);
        } else {
          for (const auto& ip : it->second) {
            bool v6 = ip.find(':') != std::string::npos;
            if ((type == LDNS_RR_TYPE_A && v6) || (type == LDNS_RR_TYPE_AAAA && !v6)) continue;
            ldns_rr* rr = nullptr;
            std::string text = name + ". 60 IN " + (v6 ? "AAAA " : "A ") + ip;
            if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
              ldns_pkt_push_rr(a, LDNS_SECTION_ANSWER, rr);
            }
          }
        }
      }
      uint8_t* wire = nullptr;
      size_t len = 0;
      if (ldns_pkt2wire(&wire, a, &len) == LDNS_STATUS_OK) {
        (void)sock_.sendTo(std::string_view(reinterpret_cast<char*>(wire), len), (*d)->fromIP, (*d)->fromPort);
        free(wire);
      }
      ldns_pkt_free(a);
      ldns_pkt_free(q);
    }
  }

  std::map<std::string, std::vector<std::string>> names_;
  platform::UdpSocket sock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> questions_{0};
};

}  // namespace torvane::security::testing
