// The query path against scripted upstreams on loopback.
#include "internal/dns/proxy.hpp"

#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "internal/base/testing.hpp"
#include "internal/dns/upstream_fake_testutil.hpp"

namespace torvane::dns {
namespace {

using testing::Action;
using testing::FakeUpstream;
using testing::makeQuery;
using testing::makeReply;
using testing::parseOrDie;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;  // no wait in these tests runs longer

Action answerA(const ldns_pkt* q, const char* addr = "10.0.0.1", uint32_t ttl = 60) {
  char* name = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(q), 0)));
  std::string rr = fmt::format("{} {} IN A {}", name, ttl, addr);
  free(name);
  return Action(makeReply(q, LDNS_RCODE_NOERROR, {rr}));
}
Action silent() { return Action{}; }
// A gateway whose own resolution fails: an outage for the proxy as much as a silent one,
// without an exchange limit to wait out.
Action servfail(const ldns_pkt* q) { return Action(makeReply(q, LDNS_RCODE_SERVFAIL, {})); }

// Set by the parameterized suites: the query path driven directly, or by real clients
// through the listeners and the event loops.
bool gViaSockets = false;

class Paths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { gViaSockets = GetParam(); }
  void TearDown() override { gViaSockets = false; }
};
std::string pathName(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Sockets" : "Direct"; }

struct Harness {
  FakeClock clock;
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<Proxy> proxy;
  bool viaSockets = gViaSockets;

  // An upstream's answer comes within the exchange limit however loaded the machine: a
  // thread of the fake upstream can wait its turn for hundreds of milliseconds. Only a test
  // about the limit itself shortens it.
  explicit Harness(Duration timeout = kWaitLimit, size_t loops = 2) {
    ProxyOptions o;
    o.bindAddr = "127.0.0.1:0";
    o.clock = &clock;
    o.exchangeTimeout = timeout;
    o.udpInFlight = 4;
    o.ioThreads = loops;
    o.tcpWorkers = 2;
    o.tcpRetryWorkers = 2;
    proxy = Proxy::NewProxy(std::make_shared<log::Logger>(log::kDebug, lines), o);
  }
  ~Harness() {
    if (::testing::Test::HasFailure()) std::cout << "--- proxy log ---\n" << lines->text();
  }
  // One message through the query path, or from a client through the listeners (started
  // on first use).
  std::optional<Bytes> serve(const Bytes& wire, bool tcp) {
    if (!viaSockets) return proxy->serveMessage(wire, tcp);
    if (proxy->udpAddr().port == 0) {
      auto st = proxy->Start();
      if (!st) {
        ADD_FAILURE() << st.error().message();
        return std::nullopt;
      }
    }
    auto intr = platform::NetInterrupt::make();
    auto deadline = platform::NetClock::now() + kWaitLimit;
    if (!tcp) {
      auto udp = platform::UdpConn::dial(proxy->udpAddr(), *intr);
      if (!udp || !udp->send(wire)) return std::nullopt;
      Bytes buf(65535);
      auto n = udp->recv(buf, deadline, *intr);
      if (!n) return std::nullopt;
      buf.resize(*n);
      return buf;
    }
    auto conn = platform::TcpStream::dial(proxy->tcpAddr(), deadline, *intr);
    if (!conn) return std::nullopt;
    Bytes framed{static_cast<uint8_t>(wire.size() >> 8), static_cast<uint8_t>(wire.size())};
    framed.insert(framed.end(), wire.begin(), wire.end());
    if (!conn->writeAll(framed, deadline, *intr)) return std::nullopt;
    std::array<uint8_t, 2> len{};
    if (!conn->readFull(len, deadline, *intr)) return std::nullopt;
    Bytes body((size_t{len[0]} << 8) | len[1]);
    if (!conn->readFull(body, deadline, *intr)) return std::nullopt;
    return body;
  }
  Msg ask(const std::string& name, ldns_rr_type type = LDNS_RR_TYPE_A, bool tcp = false, int edns = -1,
          uint16_t id = 0x1234, bool doBit = false) {
    auto out = serve(makeQuery(name, type, id, edns, doBit), tcp);
    if (!out) return nullptr;
    return parseOrDie(*out);
  }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

ldns_pkt_rcode rcode(const Msg& m) { return ldns_pkt_get_rcode(m.get()); }

std::string answerText(const Msg& m, size_t i = 0) {
  const ldns_rr_list* l = ldns_pkt_answer(m.get());
  if (i >= ldns_rr_list_rr_count(l)) return "";
  char* s = ldns_rr2str(ldns_rr_list_rr(l, i));
  std::string out = s;
  free(s);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

using QueryPath = Paths;
using Exchange = Paths;
using Sizing = Paths;
using Stopping = Paths;
INSTANTIATE_TEST_SUITE_P(, QueryPath, ::testing::Bool(), pathName);
INSTANTIATE_TEST_SUITE_P(, Exchange, ::testing::Bool(), pathName);
INSTANTIATE_TEST_SUITE_P(, Sizing, ::testing::Bool(), pathName);
INSTANTIATE_TEST_SUITE_P(, Stopping, ::testing::Bool(), pathName);

// --- block markers ---

Action blockedReply(const ldns_pkt* q, const std::vector<std::string>& txt, ldns_pkt_section where) {
  std::vector<std::string> rrs;
  for (const auto& t : txt) rrs.push_back(fmt::format("block.example. 0 IN TXT \"{}\"", t));
  if (where == LDNS_SECTION_ANSWER) return Action(makeReply(q, LDNS_RCODE_NXDOMAIN, rrs));
  return Action(makeReply(q, LDNS_RCODE_NXDOMAIN, {}, {}, rrs));
}

TEST(BlockMarkers, Parse) {
  struct Case {
    const char* name;
    std::vector<std::string> txt;
    ldns_pkt_section where;
    bool blocked;
    BlockMetadata want;
  } cases[] = {
      {"plain", {"blocked: CF-7Q2"}, LDNS_SECTION_ADDITIONAL, true, {"block.example", "CF-7Q2", "", ""}},
      {"meta", {"blocked:  CF-7Q2 ", "block-meta-v1: category=malware;reason=domain"}, LDNS_SECTION_ADDITIONAL, true,
       {"block.example", "CF-7Q2", "malware", "domain"}},
      {"blank after separator", {"blocked: X", "block-meta-v1: category=malware; reason=domain"},
       LDNS_SECTION_ADDITIONAL, true, {"block.example", "X", "malware", ""}},
      {"only blanks", {"blocked:    "}, LDNS_SECTION_ADDITIONAL, false, {"block.example", "", "", ""}},
      {"case differs", {"Blocked: X"}, LDNS_SECTION_ADDITIONAL, false, {"block.example", "", "", ""}},
      {"no blank after colon", {"blocked:X"}, LDNS_SECTION_ADDITIONAL, false, {"block.example", "", "", ""}},
      {"in the answer section", {"blocked: X"}, LDNS_SECTION_ANSWER, false, {"block.example", "", "", ""}},
      {"later marker wins", {"blocked: A", "blocked: B", "block-meta-v1: x;category=c=d"}, LDNS_SECTION_ADDITIONAL,
       true, {"block.example", "B", "c=d", ""}},
  };
  Msg q = parseOrDie(makeQuery("Block.Example.", LDNS_RR_TYPE_A, 1));
  for (const auto& c : cases) {
    Action a = blockedReply(q.get(), c.txt, c.where);
    auto [md, blocked] = ParseBlockedResponseWithMetadata(q.get(), a.msg.get());
    EXPECT_EQ(blocked, c.blocked) << c.name;
    EXPECT_EQ(md, c.want) << c.name;
  }
}

TEST_P(QueryPath, BlockedNamesGetTheSinkhole) {
  Harness h;
  FakeUpstream up("127.0.0.1", [](const ldns_pkt* q, bool) {
    return blockedReply(q, {"blocked: CF-7Q2", "block-meta-v1: category=malware;reason=domain"},
                        LDNS_SECTION_ADDITIONAL);
  });
  std::vector<BlockMetadata> seen;
  std::mutex mu;
  h.proxy->SetBlockMetadataCallback([&](const BlockMetadata& md) {
    std::lock_guard l(mu);
    seen.push_back(md);
  });
  h.proxy->SetUpstream(up.addr());

  struct Case {
    ldns_rr_type type;
    ldns_pkt_rcode rcode;
    std::string answer;
    bool callback;
  } cases[] = {
      {LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, "Block.Example.\t10\tIN\tA\t127.0.0.1", true},
      {LDNS_RR_TYPE_AAAA, LDNS_RCODE_NOERROR, "Block.Example.\t10\tIN\tAAAA\t::1", true},
      {LDNS_RR_TYPE_HTTPS, LDNS_RCODE_NOERROR, "", true},
      {LDNS_RR_TYPE_TXT, LDNS_RCODE_NXDOMAIN, "", false},
      {LDNS_RR_TYPE_MX, LDNS_RCODE_NXDOMAIN, "", false},
  };
  for (const auto& c : cases) {
    seen.clear();
    Msg r = h.ask("Block.Example.", c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(rcode(r), c.rcode) << c.type;
    EXPECT_EQ(answerText(r), c.answer) << c.type;
    ASSERT_EQ(seen.size(), c.callback ? 1u : 0u) << c.type;
    if (c.callback) {
      EXPECT_EQ(seen[0], (BlockMetadata{"block.example", "CF-7Q2", "malware", "domain"}));
    }
  }
  EXPECT_EQ(h.proxy->Stats().Answered, 5u);
}

// --- failover and the primary ---

TEST_P(QueryPath, PrimaryTimesOutSecondAnswersAndBecomesPrimary) {
  // The agent's own limit: the dead upstream waits it out, the live one answers within it.
  Harness h(ProxyOptions{}.exchangeTimeout);
  FakeUpstream dead("127.0.0.1", [](const ldns_pkt*, bool) { return silent(); });
  FakeUpstream alive("127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q, "10.0.0.2"); });
  h.proxy->SetUpstreams({dead.addr(), alive.addr()});

  Msg r = h.ask("a.example.");
  ASSERT_TRUE(r);
  EXPECT_EQ(answerText(r), "a.example.\t60\tIN\tA\t10.0.0.2");
  EXPECT_EQ(h.proxy->Upstream(), alive.addr());
  EXPECT_EQ(h.proxy->Failovers(), 1u);
  EXPECT_EQ(h.count("DNS proxy failed over"), 1u);
  EXPECT_EQ(h.count(fmt::format("reason=\"{}=timeout/", dead.addr())), 1u) << h.lines->text();

  // The next query starts at the new primary and never reaches the dead one.
  int deadBefore = dead.queries();
  ASSERT_TRUE(h.ask("b.example."));
  EXPECT_EQ(dead.queries(), deadBefore);
  auto s = h.proxy->Stats();
  EXPECT_EQ(s.Queries, 2u);
  EXPECT_EQ(s.Answered, 2u);
  EXPECT_EQ(s.UpstreamTimeouts, 1u);
  EXPECT_EQ(s.UpstreamAttempts, 3u);
}

TEST_P(QueryPath, RcodesThatMoveOnAndRcodesThatAnswer) {
  struct Case {
    ldns_pkt_rcode first;
    bool movesOn;
  } cases[] = {{LDNS_RCODE_SERVFAIL, true},
               {LDNS_RCODE_REFUSED, true},
               {LDNS_RCODE_NXDOMAIN, false},
               {LDNS_RCODE_FORMERR, false},
               {LDNS_RCODE_NOTIMPL, false}};
  for (const auto& c : cases) {
    Harness h;
    FakeUpstream first("127.0.0.1", [&](const ldns_pkt* q, bool) { return Action(makeReply(q, c.first, {})); });
    FakeUpstream second("127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q); });
    h.proxy->SetUpstreams({first.addr(), second.addr()});
    Msg r = h.ask("a.example.");
    ASSERT_TRUE(r);
    EXPECT_EQ(rcode(r), c.movesOn ? LDNS_RCODE_NOERROR : c.first) << c.first;
    EXPECT_EQ(second.queries(), c.movesOn ? 1 : 0) << c.first;
  }
}

TEST_P(QueryPath, UnusableAnswerEndsTheQueryAndTheNextStartsAfterIt) {
  Harness h;
  Bytes garbage{0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xff};
  FakeUpstream bad("127.0.0.1", [&](const ldns_pkt* q, bool) {
    Bytes g = garbage;
    g[0] = static_cast<uint8_t>(ldns_pkt_id(q) >> 8);
    g[1] = static_cast<uint8_t>(ldns_pkt_id(q));
    return Action::rawBytes(g);
  });
  FakeUpstream good("127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q); });
  h.proxy->SetUpstreams({bad.addr(), good.addr()});

  Msg r = h.ask("a.example.");
  ASSERT_TRUE(r);
  EXPECT_EQ(rcode(r), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(good.queries(), 0);                        // no other upstream asked
  EXPECT_EQ(bad.udpQueries(), 1);
  EXPECT_EQ(bad.tcpQueries(), 1);                      // asked again over TCP first
  EXPECT_FALSE(h.proxy->Degraded().first);             // no outage
  EXPECT_EQ(h.count("no gateway answered"), 0u);
  EXPECT_EQ(h.count("error_class=parse"), 1u);
  auto s = h.proxy->Stats();
  EXPECT_EQ(s.UpstreamUnusable, 1u);
  EXPECT_EQ(s.ClientFailures, 1u);

  // A gateway that keeps answering garbage must not fail every query for ever.
  EXPECT_EQ(h.proxy->Upstream(), good.addr());
  Msg r2 = h.ask("b.example.");
  ASSERT_TRUE(r2);
  EXPECT_EQ(rcode(r2), LDNS_RCODE_NOERROR);
  EXPECT_EQ(bad.queries(), 2);
}

// The warning tells the operator what the proxy did: the query fails either way, and with
// another gateway in the pool the next query starts there.
TEST_P(QueryPath, UnusableAnswerWarningSaysWhatHappens) {
  struct Case {
    const char* name;
    bool secondUpstream;
    const char* want;
  } cases[] = {
      {"pool of one", false, "DNS proxy got an unparseable answer from a gateway; answering SERVFAIL"},
      {"pool of two", true,
       "DNS proxy got an unparseable answer from a gateway; answering SERVFAIL, the next query starts at the next "
       "gateway"},
  };
  for (const auto& c : cases) {
    Harness h;
    FakeUpstream bad("127.0.0.1", [](const ldns_pkt* q, bool) {
      Bytes g{0, 0, 0x81, 0x80, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xff};
      g[0] = static_cast<uint8_t>(ldns_pkt_id(q) >> 8);
      g[1] = static_cast<uint8_t>(ldns_pkt_id(q));
      return Action::rawBytes(g);
    });
    FakeUpstream good("127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q); });
    std::vector<std::string> pool{bad.addr()};
    if (c.secondUpstream) pool.push_back(good.addr());
    h.proxy->SetUpstreams(pool);
    Msg r = h.ask("a.example.");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(rcode(r), LDNS_RCODE_SERVFAIL) << c.name;
    EXPECT_EQ(h.count("not failing over"), 0u) << c.name;
    std::string line;
    for (const auto& l : h.lines->lines()) {
      if (l.find("error_class=parse") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find(fmt::format(": {} upstream=", c.want)), std::string::npos) << c.name << ": " << line;
  }
}

TEST_P(QueryPath, EmptyPermittedPoolAnswersServfailAndDegrades) {
  Harness h;
  h.proxy->SetPermittedUpstreams({"127.0.0.1"});
  ASSERT_TRUE(h.proxy->Start());
  Msg r = h.ask("a.example.");
  ASSERT_TRUE(r);
  EXPECT_EQ(rcode(r), LDNS_RCODE_SERVFAIL);
  EXPECT_TRUE(h.proxy->Degraded().first);
  EXPECT_EQ(h.proxy->Stats().ClientFailures, 1u);
  h.clock.advance(5s);
  EXPECT_EQ(h.proxy->Degraded().second, 5s);
}

TEST_P(QueryPath, PoolChangeDuringAQuery) {
  Harness h;
  std::shared_ptr<Proxy> proxy = h.proxy;
  std::string secondAddr;
  std::atomic<bool> changeOnce{false};  // set once secondAddr is, which the script then reads
  // The first upstream fails slowly; meanwhile the pool changes.
  FakeUpstream first("127.0.0.1", [&](const ldns_pkt* q, bool) {
    if (changeOnce.exchange(false)) proxy->SetUpstreams({"10.99.99.1", secondAddr});
    return Action(makeReply(q, LDNS_RCODE_SERVFAIL, {}));
  });
  FakeUpstream second("127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q); });
  secondAddr = second.addr();
  changeOnce = true;
  h.proxy->SetUpstreams({first.addr(), secondAddr});
  Msg r = h.ask("a.example.");
  ASSERT_TRUE(r);
  EXPECT_EQ(rcode(r), LDNS_RCODE_NOERROR);          // still in the new pool: used
  EXPECT_EQ(h.proxy->Upstream(), "10.99.99.1:53");  // but the new pool's primary stays

  changeOnce = true;
  h.proxy->SetUpstreams({first.addr(), secondAddr});
  FakeUpstream* firstPtr = &first;
  (void)firstPtr;
  // Now the change removes the answering upstream: its answer is not used.
  Harness h2;
  std::shared_ptr<Proxy> proxy2 = h2.proxy;
  FakeUpstream first2("127.0.0.1", [&](const ldns_pkt* q, bool) {
    proxy2->SetUpstreams({"10.99.99.1"});
    return Action(makeReply(q, LDNS_RCODE_SERVFAIL, {}));
  });
  h2.proxy->SetUpstreams({first2.addr(), secondAddr});
  Msg r2 = h2.ask("a.example.");
  ASSERT_TRUE(r2);
  EXPECT_EQ(rcode(r2), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(h2.proxy->Stats().ClientFailures, 1u);
}

// --- outages, stale answers and their logs ---

TEST_P(QueryPath, StaleAnswersDuringAnOutage) {
  Harness h;
  std::atomic<bool> up{true};
  FakeUpstream u("127.0.0.1", [&](const ldns_pkt* q, bool) { return up ? answerA(q, "10.0.0.7", 60) : servfail(q); });
  h.proxy->SetUpstream(u.addr());
  ASSERT_EQ(rcode(h.ask("a.example.")), LDNS_RCODE_NOERROR);

  up = false;
  h.clock.advance(60s + 20min);  // expired 20 minutes ago
  Msg r = h.ask("A.EXAMPLE.", LDNS_RR_TYPE_A, false, -1, 0x4321);
  ASSERT_TRUE(r);
  EXPECT_EQ(ldns_pkt_id(r.get()), 0x4321);
  EXPECT_EQ(answerText(r), "A.EXAMPLE.\t30\tIN\tA\t10.0.0.7");
  EXPECT_EQ(h.count("served_stale=true"), 1u);
  EXPECT_EQ(h.proxy->Stats().StaleServed, 1u);
  EXPECT_TRUE(h.proxy->Degraded().first);

  h.clock.advance(11min);  // 31 minutes past expiry
  Msg r2 = h.ask("a.example.");
  ASSERT_TRUE(r2);
  EXPECT_EQ(rcode(r2), LDNS_RCODE_SERVFAIL);
  auto s = h.proxy->Stats();
  EXPECT_EQ(s.ClientFailures, 1u);
  EXPECT_EQ(s.Queries, s.Answered + s.StaleServed + s.ClientFailures);
}

TEST_P(QueryPath, OutageEpisodeLogs) {
  Harness h;
  std::atomic<bool> up{false};
  FakeUpstream u("127.0.0.1", [&](const ldns_pkt* q, bool) { return up ? answerA(q) : servfail(q); });
  h.proxy->SetUpstream(u.addr());
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(rcode(h.ask(fmt::format("n{}.example.", i))), LDNS_RCODE_SERVFAIL);
    h.clock.advance(1s);
  }
  EXPECT_EQ(h.count("DNS proxy: no gateway answered"), 1u);
  EXPECT_EQ(h.proxy->Stats().OutageEpisodes, 1u);
  h.clock.set(h.clock.now() + 11s);  // 31 s after the first failure
  ASSERT_EQ(rcode(h.ask("late.example.")), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(h.count("no gateway answered"), 2u);
  EXPECT_EQ(h.count("suppressed_since_last=19"), 1u) << h.lines->text();
  EXPECT_EQ(h.proxy->Stats().OutageEpisodes, 2u);

  ASSERT_EQ(rcode(h.ask("again.example.")), LDNS_RCODE_SERVFAIL);
  up = true;
  h.clock.advance(2s);
  ASSERT_EQ(rcode(h.ask("back.example.")), LDNS_RCODE_NOERROR);
  EXPECT_EQ(h.count("DNS proxy: gateways answering again"), 1u);
  EXPECT_EQ(h.count("failed_queries=2"), 1u) << h.lines->text();
  EXPECT_FALSE(h.proxy->Degraded().first);
  ASSERT_EQ(rcode(h.ask("back2.example.")), LDNS_RCODE_NOERROR);
  EXPECT_EQ(h.count("gateways answering again"), 1u);
}

TEST_P(QueryPath, FailoverLinesPerFirstUpstream) {
  Harness h;
  FakeUpstream dead1("127.0.0.1", [](const ldns_pkt* q, bool) { return servfail(q); });
  FakeUpstream dead2("127.0.0.1", [](const ldns_pkt* q, bool) { return servfail(q); });
  FakeUpstream alive("127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q); });
  h.proxy->SetUpstreams({dead1.addr(), alive.addr()});
  ASSERT_TRUE(h.ask("a.example."));
  h.proxy->SetUpstreams({dead1.addr(), dead2.addr(), alive.addr()});
  h.clock.advance(10s);
  ASSERT_TRUE(h.ask("b.example."));  // from dead1 again within 60 s: held back
  EXPECT_EQ(h.count("DNS proxy failed over"), 1u);
  h.proxy->SetUpstreams({dead2.addr(), alive.addr()});
  ASSERT_TRUE(h.ask("c.example."));  // another first upstream: its own line
  EXPECT_EQ(h.count("DNS proxy failed over"), 2u);
}

// What the user looks up stays out of the levels that reach the console user's log view and
// diagnostic archives: the failover and outage lines name it only at debug level.
TEST_P(QueryPath, QueriedNamesOnlyAtDebugLevel) {
  Harness h;
  FakeUpstream dead("127.0.0.1", [](const ldns_pkt* q, bool) { return servfail(q); });
  FakeUpstream alive("127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q); });
  h.proxy->SetUpstreams({dead.addr(), alive.addr()});
  ASSERT_TRUE(h.ask("private-failover.example."));
  h.proxy->SetUpstreams({dead.addr()});
  ASSERT_EQ(rcode(h.ask("private-outage.example.")), LDNS_RCODE_SERVFAIL);
  ASSERT_EQ(h.count("DNS proxy failed over"), 1u);
  ASSERT_EQ(h.count("DNS proxy: no gateway answered"), 1u);
  for (const std::string name : {"private-failover", "private-outage"}) {
    size_t atDebug = 0;
    for (const auto& line : h.lines->lines()) {
      if (line.find(name) == std::string::npos) continue;
      EXPECT_NE(line.find("DEBU"), std::string::npos) << "names the query above debug level: " << line;
      atDebug++;
    }
    EXPECT_GE(atDebug, 1u) << name << " is not logged at debug level either";
  }
}

// --- the exchange ---

TEST_P(Exchange, StrayDatagramsAndQuestionMatching) {
  Harness h;
  FakeUpstream u("127.0.0.1", [](const ldns_pkt* q, bool) {
    Action a = answerA(q, "10.0.0.9");
    // Another ID first, then a reply with the name in other letter case.
    Msg other = makeReply(q, LDNS_RCODE_NOERROR, {"x. 1 IN A 10.6.6.6"});
    ldns_pkt_set_id(other.get(), static_cast<uint16_t>(ldns_pkt_id(q) + 1));
    a.before.push_back(*packMsg(other.get()));
    // A reply about another type is ignored as well.
    Msg wrongType = parseOrDie(makeQuery("a.example.", LDNS_RR_TYPE_MX, ldns_pkt_id(q)));
    ldns_pkt_set_qr(wrongType.get(), true);
    a.before.push_back(*packMsg(wrongType.get()));
    ldns_rdf* upper = ldns_dname_new_frm_str("A.EXAMPLE.");
    ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(a.msg.get()), 0);
    ldns_rdf_deep_free(ldns_rr_owner(question));  // the setter does not free the old owner
    ldns_rr_set_owner(question, upper);
    return a;
  });
  h.proxy->SetUpstream(u.addr());
  Msg r = h.ask("a.example.");
  ASSERT_TRUE(r);
  EXPECT_EQ(ldns_pkt_id(r.get()), 0x1234);
  EXPECT_EQ(answerText(r), "a.example.\t60\tIN\tA\t10.0.0.9");
  EXPECT_EQ(u.tcpQueries(), 0);
}

TEST_P(Exchange, TruncatedOverUDPThenTCP) {
  Harness h;
  FakeUpstream u("127.0.0.1", [](const ldns_pkt* q, bool tcp) {
    Action a = answerA(q, tcp ? "10.0.0.2" : "10.0.0.1");
    if (!tcp) ldns_pkt_set_tc(a.msg.get(), true);
    return a;
  });
  h.proxy->SetUpstream(u.addr());
  Msg r = h.ask("a.example.");
  ASSERT_TRUE(r);
  EXPECT_EQ(answerText(r), "a.example.\t60\tIN\tA\t10.0.0.2");
  EXPECT_EQ(u.udpQueries(), 1);
  EXPECT_EQ(u.tcpQueries(), 1);
}

TEST_P(Exchange, UpstreamQueryCarriesEDNS1232) {
  Harness h;
  std::atomic<int> size{-1}, doBit{-1};
  FakeUpstream u("127.0.0.1", [&](const ldns_pkt* q, bool) {
    size = ldns_pkt_edns(q) ? ldns_pkt_edns_udp_size(q) : 0;
    doBit = ldns_pkt_edns_do(q);
    return answerA(q);
  });
  h.proxy->SetUpstream(u.addr());
  ASSERT_TRUE(h.ask("a.example."));
  EXPECT_EQ(size.load(), 1232);
  EXPECT_EQ(doBit.load(), 0);
  ASSERT_TRUE(h.ask("a.example.", LDNS_RR_TYPE_A, false, 4096, 1, true));
  EXPECT_EQ(size.load(), 1232);
  EXPECT_EQ(doBit.load(), 1);
}

// --- sizing ---

std::vector<std::string> manyRecords(const ldns_pkt* q, int n) {
  char* name = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(q), 0)));
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(fmt::format("{} 300 IN A 10.0.{}.{}", name, i / 250, i % 250 + 1));
  free(name);
  return out;
}

TEST_P(Sizing, ClientLimits) {
  // The fake builds 400 records for every query: on a slow machine (or under an emulator)
  // that alone can outlast the usual 300 ms, and this test is about sizes, not time-outs.
  Harness h(5s);
  FakeUpstream u("127.0.0.1", [](const ldns_pkt* q, bool) {
    return Action(makeReply(q, LDNS_RCODE_NOERROR, manyRecords(q, 400)));  // about 6.4 KB
  });
  h.proxy->SetUpstream(u.addr());
  struct Case {
    const char* name;
    bool tcp;
    int edns;
    size_t limit;
    bool truncated;
    bool opt;
  } cases[] = {
      {"no EDNS", false, -1, 512, true, false},
      {"EDNS 4096", false, 4096, 1232, true, true},
      {"EDNS 300", false, 300, 512, true, true},
      {"TCP", true, -1, 65535, false, false},
  };
  for (const auto& c : cases) {
    auto out = h.serve(makeQuery("big.example.", LDNS_RR_TYPE_A, 7, c.edns), c.tcp);
    ASSERT_TRUE(out) << c.name;
    EXPECT_LE(out->size(), c.limit) << c.name;
    Msg r = parseOrDie(*out);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(ldns_pkt_tc(r.get()), c.truncated) << c.name;
    EXPECT_EQ(ldns_pkt_edns(r.get()), c.opt) << c.name;
    if (c.opt) {
      EXPECT_EQ(ldns_pkt_edns_udp_size(r.get()), 1232) << c.name;
    }
    if (c.truncated) {
      // Whole records only, as many as fit: one more would not.
      size_t kept = ldns_rr_list_rr_count(ldns_pkt_answer(r.get()));
      EXPECT_GT(kept, 0u) << c.name;
      EXPECT_GT(out->size() + 16, c.limit) << c.name;
    } else {
      EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(r.get())), 400u) << c.name;
    }
  }
}

TEST_P(Sizing, ExtendedRcodeAndDOBit) {
  Harness h;
  FakeUpstream u("127.0.0.1", [](const ldns_pkt* q, bool) {
    Action a = answerA(q);
    ldns_pkt_set_edns_udp_size(a.msg.get(), 4096);
    ldns_pkt_set_edns_do(a.msg.get(), true);
    std::unique_ptr<char, decltype(&std::free)> owner(ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(q), 0))),
                                                      &std::free);
    if (std::string_view(owner.get()) == "badvers.example.") {
      ldns_pkt_set_edns_extended_rcode(a.msg.get(), 1);  // BADVERS (16)
    }
    return a;
  });
  h.proxy->SetUpstream(u.addr());
  Msg r = h.ask("badvers.example.");
  ASSERT_TRUE(r);
  EXPECT_EQ(rcode(r), LDNS_RCODE_SERVFAIL);
  EXPECT_FALSE(ldns_pkt_edns(r.get()));

  Msg r2 = h.ask("a.example.", LDNS_RR_TYPE_A, false, 1232, 9, false);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(ldns_pkt_edns(r2.get()));
  EXPECT_FALSE(ldns_pkt_edns_do(r2.get()));
  Msg r3 = h.ask("a.example.", LDNS_RR_TYPE_A, false, 1232, 9, true);
  EXPECT_TRUE(ldns_pkt_edns_do(r3.get()));
}

TEST_P(Sizing, ServfailCarriesOPTForEDNSClients) {
  Harness h;
  h.proxy->SetPermittedUpstreams({});
  Msg r = h.ask("a.example.", LDNS_RR_TYPE_A, false, 4096);
  ASSERT_TRUE(r);
  EXPECT_EQ(rcode(r), LDNS_RCODE_SERVFAIL);
  EXPECT_TRUE(ldns_pkt_edns(r.get()));
  EXPECT_TRUE(ldns_pkt_rd(r.get()));
  EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_question(r.get())), 1u);
}

// --- the server's acceptance rules ---

TEST(Server, AcceptanceRules) {
  Harness h;
  h.proxy->SetPermittedUpstreams({});
  Bytes q = makeQuery("a.example.", LDNS_RR_TYPE_A, 5);
  struct Case {
    const char* name;
    std::function<Bytes()> msg;
    int rcode;  // -1: no answer
  } cases[] = {
      {"short", [&] { return Bytes(q.begin(), q.begin() + 11); }, -1},
      {"response", [&] { Bytes b = q; b[2] |= 0x80; return b; }, -1},
      {"opcode status", [&] { Bytes b = q; b[2] = static_cast<uint8_t>((b[2] & 0x87) | (2 << 3)); return b; }, 4},
      {"two questions", [&] { Bytes b = q; b[5] = 2; return b; }, 1},
      {"no question", [&] { Bytes b = q; b[5] = 0; return b; }, 1},
      {"cut body", [&] { return Bytes(q.begin(), q.end() - 2); }, 1},
      {"fine", [&] { return q; }, 2},
  };
  for (const auto& c : cases) {
    auto out = h.proxy->serveMessage(c.msg(), false);
    if (c.rcode < 0) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out && out->size() >= 12) << c.name;
    EXPECT_EQ((*out)[3] & 0x0f, c.rcode) << c.name;
    EXPECT_EQ(wireID(*out), 5) << c.name;
  }
}

TEST(Server, PortTaken) {
  Harness h;
  h.proxy->SetUpstream("10.1.0.1");
  ASSERT_TRUE(h.proxy->Start());
  ProxyOptions o;
  o.bindAddr = h.proxy->udpAddr().str();
  auto second = Proxy::NewProxy(nullptr, o);
  second->SetUpstream("10.1.0.1");
  auto st = second->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("DNS proxy udp listen: ")) << st.error().message();
}

// Real sockets on both sides: a client over UDP and over TCP through the listeners.
TEST(Server, AnswersOverUDPAndTCP) {
  Harness h;
  FakeUpstream u("127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q, "10.0.0.3"); });
  h.proxy->SetUpstream(u.addr());
  ASSERT_TRUE(h.proxy->Start());
  auto intr = platform::NetInterrupt::make();
  auto deadline = platform::NetClock::now() + kWaitLimit;
  Bytes q = makeQuery("a.example.", LDNS_RR_TYPE_A, 77);

  auto udp = platform::UdpConn::dial(h.proxy->udpAddr(), *intr);
  ASSERT_TRUE(udp);
  ASSERT_TRUE(udp->send(q));
  std::array<uint8_t, 512> buf{};
  auto n = udp->recv(buf, deadline, *intr);
  ASSERT_TRUE(n) << n.error().message();
  Msg r = parseOrDie(std::span<const uint8_t>(buf.data(), *n));
  EXPECT_EQ(answerText(r), "a.example.\t60\tIN\tA\t10.0.0.3");

  auto tcp = platform::TcpStream::dial(h.proxy->tcpAddr(), deadline, *intr);
  ASSERT_TRUE(tcp);
  for (int i = 0; i < 2; i++) {  // two queries on one connection
    Bytes framed{0, static_cast<uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    ASSERT_TRUE(tcp->writeAll(framed, deadline, *intr));
    std::array<uint8_t, 2> len{};
    ASSERT_TRUE(tcp->readFull(len, deadline, *intr));
    Bytes body((size_t{len[0]} << 8) | len[1]);
    ASSERT_TRUE(tcp->readFull(body, deadline, *intr));
    EXPECT_EQ(answerText(parseOrDie(body)), "a.example.\t60\tIN\tA\t10.0.0.3");
  }
  EXPECT_EQ(u.tcpQueries(), 2);  // a TCP client's attempts use TCP only
  EXPECT_EQ(u.udpQueries(), 1);
}

// --- TCP clients ---

// A started proxy in front of `upstream` on a port of its own, with one loop, so that the
// limits of `o` are that loop's own.
std::shared_ptr<Proxy> oneLoopProxy(ProxyOptions o, const std::string& upstream) {
  o.bindAddr = "127.0.0.1:0";
  o.ioThreads = 1;
  auto p = Proxy::NewProxy(nullptr, o);
  p->SetUpstream(upstream);
  EXPECT_TRUE(p->Start());
  return p;
}

struct TCPClients {
  FakeUpstream up{"127.0.0.1", [](const ldns_pkt* q, bool) { return answerA(q, "10.0.0.4"); }};
  std::shared_ptr<Proxy> proxy;
  platform::NetInterrupt intr = *platform::NetInterrupt::make();
  platform::NetDeadline deadline = platform::NetClock::now() + kWaitLimit;

  TCPClients(size_t workers, size_t connections, Duration idle) {
    ProxyOptions o;
    o.tcpWorkers = workers;
    o.tcpConnections = connections;
    o.tcpIdleTimeout = idle;
    proxy = oneLoopProxy(o, up.addr());
  }
  std::optional<platform::TcpStream> connect() {
    auto c = platform::TcpStream::dial(proxy->tcpAddr(), deadline, intr);
    if (!c) ADD_FAILURE() << c.error().message();
    return c ? std::optional(std::move(*c)) : std::nullopt;
  }
  // One query on `conn`; the answer's first record, or the error that ended the wait.
  std::string ask(platform::TcpStream& conn, const std::string& name) {
    Bytes q = makeQuery(name, LDNS_RR_TYPE_A, 9);
    Bytes framed{0, static_cast<uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    if (auto st = conn.writeAll(framed, deadline, intr); !st) return st.error().message();
    std::array<uint8_t, 2> len{};
    if (auto st = conn.readFull(len, deadline, intr); !st) return st.error().message();
    Bytes body((size_t{len[0]} << 8) | len[1]);
    if (auto st = conn.readFull(body, deadline, intr); !st) return st.error().message();
    return answerText(parseOrDie(body));
  }
  // True when the proxy closed the connection (it never sends anything unasked).
  bool closedByProxy(platform::TcpStream& conn) {
    std::array<uint8_t, 1> b{};
    auto st = conn.readFull(b, deadline, intr);
    return !st && platform::TcpStream::isEOF(st.error());
  }
};

// Idle connections, more of them than there are workers, must not keep a new client (or a
// client retrying over TCP after a truncated answer) waiting for their idle limit.
TEST(TCPClientsTest, IdleConnectionsHoldNoWorker) {
  TCPClients t(2, 64, std::chrono::minutes(10));
  std::vector<platform::TcpStream> idle;
  for (int i = 0; i < 8; i++) {
    auto c = t.connect();
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  auto fresh = t.connect();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(t.ask(*fresh, "a.example."), "a.example.\t60\tIN\tA\t10.0.0.4");
  // The idle ones were kept, and each is served when its query comes.
  for (auto& c : idle) EXPECT_EQ(t.ask(c, "b.example."), "b.example.\t60\tIN\tA\t10.0.0.4");
}

// The idle limit still holds: a connection without a query is closed, whether it never
// asked or was answered before.
TEST(TCPClientsTest, IdleConnectionIsClosedAfterItsLimit) {
  TCPClients t(2, 64, 200ms);
  auto silent = t.connect();
  auto answered = t.connect();
  ASSERT_TRUE(silent && answered);
  EXPECT_EQ(t.ask(*answered, "a.example."), "a.example.\t60\tIN\tA\t10.0.0.4");
  EXPECT_TRUE(t.closedByProxy(*silent));
  EXPECT_TRUE(t.closedByProxy(*answered));
}

// At the connection limit a new client is still served: the connection idle the longest
// makes room.
TEST(TCPClientsTest, FullProxyClosesTheLongestIdle) {
  TCPClients t(2, 3, std::chrono::minutes(10));
  std::vector<platform::TcpStream> open;
  for (int i = 0; i < 3; i++) {
    auto c = t.connect();
    ASSERT_TRUE(c);
    open.push_back(std::move(*c));
  }
  // Accepted in the order they connected: the answers show that the proxy holds all three,
  // and the first, which never asked, has been idle the longest.
  EXPECT_EQ(t.ask(open[1], "a.example."), "a.example.\t60\tIN\tA\t10.0.0.4");
  EXPECT_EQ(t.ask(open[2], "a.example."), "a.example.\t60\tIN\tA\t10.0.0.4");
  auto fresh = t.connect();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(t.ask(*fresh, "b.example."), "b.example.\t60\tIN\tA\t10.0.0.4");
  EXPECT_TRUE(t.closedByProxy(open[0]));
  EXPECT_EQ(t.ask(open[1], "c.example."), "c.example.\t60\tIN\tA\t10.0.0.4");
}

// Stop must end every exchange at once, TCP included, even with long exchange limits.
TEST_P(Stopping, EndsEveryExchange) {
  Harness h(std::chrono::minutes(5));
  FakeUpstream hangs("127.0.0.1", [](const ldns_pkt*, bool) { return Action::hanging(); });
  FakeUpstream hangs2("127.0.0.1", [](const ldns_pkt*, bool) { return Action::hanging(); });
  h.proxy->SetUpstreams({hangs.addr(), hangs2.addr()});
  ASSERT_TRUE(h.proxy->Start());
  auto tcpQuery = std::async(std::launch::async, [&] { return h.ask("t.example.", LDNS_RR_TYPE_A, true); });
  auto udpQuery = std::async(std::launch::async, [&] { return h.ask("u.example.", LDNS_RR_TYPE_A, false); });
  // Wait until both exchanges are in flight.
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while ((hangs.tcpQueries() < 1 || hangs.udpQueries() < 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(hangs.tcpQueries(), 1);
  ASSERT_EQ(hangs.udpQueries(), 1);
  ASSERT_TRUE(h.proxy->Stop());
  ASSERT_EQ(tcpQuery.wait_for(kWaitLimit), std::future_status::ready) << "TCP exchange outlived Stop";
  ASSERT_EQ(udpQuery.wait_for(kWaitLimit), std::future_status::ready) << "UDP exchange outlived Stop";
  Msg r = tcpQuery.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(rcode(r), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(hangs2.tcpQueries(), 0);  // after Stop no new exchange starts
}

// A UDP query whose answer came truncated is retried over TCP; Stop ends that retry too.
TEST_P(Stopping, EndsTheTCPRetryOfATruncatedAnswer) {
  Harness h(std::chrono::minutes(5));
  FakeUpstream u("127.0.0.1", [](const ldns_pkt* q, bool tcp) {
    if (tcp) return Action::hanging();
    Action a = answerA(q);
    ldns_pkt_set_tc(a.msg.get(), true);
    return a;
  });
  h.proxy->SetUpstream(u.addr());
  ASSERT_TRUE(h.proxy->Start());
  auto query = std::async(std::launch::async, [&] { return h.ask("t.example."); });
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (u.tcpQueries() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(u.tcpQueries(), 1);
  ASSERT_TRUE(h.proxy->Stop());
  ASSERT_EQ(query.wait_for(kWaitLimit), std::future_status::ready) << "TCP retry outlived Stop";
  Msg r = query.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(rcode(r), LDNS_RCODE_SERVFAIL);
}

// Clients choose their IDs freely; two queries in flight with the same ID still get one
// answer each, their own.
TEST(Server, ClientsSharingAnIDGetTheirOwnAnswers) {
  // The first query waits for the second, however slow the machine; one loop, as the
  // upstream answers both to the address the second came from.
  Harness h(kWaitLimit, 1);
  std::mutex mu;
  std::vector<uint16_t> ids;
  Msg held;  // the first query waits until the second arrives, so both are in flight
  FakeUpstream u("127.0.0.1", [&](const ldns_pkt* q, bool) {
    std::lock_guard l(mu);
    ids.push_back(ldns_pkt_id(q));
    if (!held) {
      held = cloneMsg(q);
      return silent();
    }
    Action a = answerA(q, "10.0.0.2");
    a.before.push_back(*packMsg(answerA(held.get(), "10.0.0.1").msg.get()));
    return a;
  });
  h.proxy->SetUpstream(u.addr());
  ASSERT_TRUE(h.proxy->Start());
  h.viaSockets = true;
  auto first = std::async(std::launch::async, [&] { return h.ask("one.example.", LDNS_RR_TYPE_A, false, -1, 7); });
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (u.udpQueries() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(u.udpQueries(), 1);
  Msg second = h.ask("two.example.", LDNS_RR_TYPE_A, false, -1, 7);
  ASSERT_EQ(first.wait_for(kWaitLimit), std::future_status::ready);
  Msg one = first.get();
  ASSERT_TRUE(one && second);
  EXPECT_EQ(ldns_pkt_id(one.get()), 7);
  EXPECT_EQ(ldns_pkt_id(second.get()), 7);
  EXPECT_EQ(answerText(one), "one.example.\t60\tIN\tA\t10.0.0.1");
  EXPECT_EQ(answerText(second), "two.example.\t60\tIN\tA\t10.0.0.2");
  std::lock_guard l(mu);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

// Past the cap of queries in flight the next query waits its turn and is not taken up.
// Stop then answers the ones in flight.
TEST(Server, QueriesInFlightAreCapped) {
  FakeClock clock;
  ProxyOptions o;
  o.bindAddr = "127.0.0.1:0";
  o.clock = &clock;
  o.exchangeTimeout = std::chrono::minutes(5);
  o.udpInFlight = 2;
  o.ioThreads = 1;
  auto proxy = Proxy::NewProxy(nullptr, o);
  FakeUpstream u("127.0.0.1", [](const ldns_pkt*, bool) { return silent(); });
  proxy->SetUpstream(u.addr());
  ASSERT_TRUE(proxy->Start());
  auto intr = platform::NetInterrupt::make();
  std::vector<platform::UdpConn> clients;
  for (int i = 0; i < 3; i++) {
    auto c = platform::UdpConn::dial(proxy->udpAddr(), *intr);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(makeQuery(fmt::format("n{}.example.", i), LDNS_RR_TYPE_A, 1)));
    clients.push_back(std::move(*c));
  }
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (u.udpQueries() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(u.udpQueries(), 2);
  std::this_thread::sleep_for(100ms);  // room for a third query, were the cap not held
  EXPECT_EQ(u.udpQueries(), 2);
  EXPECT_EQ(proxy->Stats().Queries, 2u);
  ASSERT_TRUE(proxy->Stop());
  int answered = 0;
  for (auto& c : clients) {
    std::array<uint8_t, 512> buf{};
    auto n = c.recv(buf, platform::NetClock::now() + (answered < 2 ? kWaitLimit : 200ms), *intr);
    if (!n) continue;
    answered++;
    EXPECT_EQ(rcode(parseOrDie(std::span<const uint8_t>(buf.data(), *n))), LDNS_RCODE_SERVFAIL);
  }
  EXPECT_EQ(answered, 2);
}


// --- clients that flood the proxy ---

// An upstream that answers every name but the flood's ("junk" names), which it never
// answers, as gateways that drop what they refuse.
struct FloodedProxy {
  FakeUpstream up{"127.0.0.1", [](const ldns_pkt* q, bool) {
                    char* name = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(q), 0)));
                    bool junk = std::string_view(name).starts_with("junk");
                    free(name);
                    return junk ? silent() : answerA(q, "10.0.0.9");
                  }};
  std::shared_ptr<Proxy> proxy;
  platform::NetInterrupt intr = *platform::NetInterrupt::make();

  FloodedProxy(size_t inFlight, Duration exchangeTimeout, size_t sourceInFlight = ProxyOptions{}.sourceInFlight) {
    ProxyOptions o;
    o.udpInFlight = inFlight;
    o.sourceInFlight = sourceInFlight;
    o.exchangeTimeout = exchangeTimeout;
    proxy = oneLoopProxy(o, up.addr());
  }
  platform::UdpConn client() { return *platform::UdpConn::dial(proxy->udpAddr(), intr); }
  // `n` junk queries from one client, as fast as it can send them.
  platform::UdpConn flood(int n) {
    auto c = client();
    for (int i = 0; i < n; i++) EXPECT_TRUE(c.send(makeQuery(fmt::format("junk{}.example.", i), LDNS_RR_TYPE_A, 1)));
    return c;
  }
  // The answer of the client's next datagram, or the error that ended the wait.
  std::string answer(platform::UdpConn& c) {
    std::array<uint8_t, 512> buf{};
    auto n = c.recv(buf, platform::NetClock::now() + kWaitLimit, intr);
    if (!n) return n.error().message();
    return answerText(parseOrDie(std::span<const uint8_t>(buf.data(), *n)));
  }
  int asked() const { return up.udpQueries(); }  // queries that reached the upstream
};

// One client flooding the proxy with names no gateway answers must not take the others'
// share: another client is answered while the flood's queries wait for their upstream.
TEST(Flood, AnotherClientIsAnsweredDuringAFlood) {
  FloodedProxy p(256, std::chrono::minutes(5));
  auto flooder = p.flood(300);
  // The flood's queries fill what one client may have in flight.
  ASSERT_TRUE(torvane::testing::eventually([&] { return p.asked() >= 8; }, kWaitLimit));
  auto other = p.client();
  ASSERT_TRUE(other.send(makeQuery("good.example.", LDNS_RR_TYPE_A, 2)));
  EXPECT_EQ(p.answer(other), "good.example.\t60\tIN\tA\t10.0.0.9");
  EXPECT_LT(p.asked(), 256) << "the flood took every query the proxy has in flight";
}

// Queries that waited longer than a client waits are dropped unanswered instead of being
// asked upstream one after the other, long after their clients gave up.
TEST(Flood, QueriesThatWaitedTooLongAreDropped) {
  const Duration timeout = 1500ms;
  FloodedProxy p(128, timeout, 2);
  auto began = std::chrono::steady_clock::now();
  auto flooder = p.flood(50);
  auto other = p.client();
  ASSERT_TRUE(other.send(makeQuery("good.example.", LDNS_RR_TYPE_A, 2)));
  EXPECT_EQ(p.answer(other), "good.example.\t60\tIN\tA\t10.0.0.9");
  // Once the longest wait a query may have is over, whatever of the flood still waited
  // can never go upstream; wait for the ones that did to end.
  std::this_thread::sleep_until(began + ProxyOptions{}.queueLimit + timeout);
  ASSERT_TRUE(torvane::testing::eventually(
      [&] {
        auto s = p.proxy->Stats();
        return s.Queries == s.Answered + s.ClientFailures + s.StaleServed;
      },
      kWaitLimit));
  // Two junk queries in flight at the start, two more when they timed out, and the other
  // client's: no other junk query was fresh enough to be asked.
  EXPECT_LE(p.asked(), 5);
}

// Identical questions in flight at once share one exchange; each client gets the answer
// with its own ID.
TEST(Flood, IdenticalQuestionsShareOneExchange) {
  constexpr int kClients = 10;
  std::shared_ptr<Proxy> proxy;
  std::atomic<bool> waited{false};
  FakeUpstream up("127.0.0.1", [&](const ldns_pkt* q, bool) {
    // The first query's answer waits until every client has asked.
    waited = torvane::testing::eventually([&] { return proxy->Stats().Queries >= kClients; }, kWaitLimit);
    return answerA(q, "10.0.0.8");
  });
  ProxyOptions o;
  o.bindAddr = "127.0.0.1:0";
  o.ioThreads = 1;
  o.exchangeTimeout = std::chrono::minutes(5);
  proxy = Proxy::NewProxy(nullptr, o);
  proxy->SetUpstream(up.addr());
  ASSERT_TRUE(proxy->Start());
  auto intr = platform::NetInterrupt::make();
  std::vector<platform::UdpConn> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(*platform::UdpConn::dial(proxy->udpAddr(), *intr));
    ASSERT_TRUE(clients.back().send(makeQuery("same.example.", LDNS_RR_TYPE_A, static_cast<uint16_t>(100 + i))));
  }
  for (int i = 0; i < kClients; i++) {
    std::array<uint8_t, 512> buf{};
    auto n = clients[i].recv(buf, platform::NetClock::now() + kWaitLimit, *intr);
    ASSERT_TRUE(n) << i << ": " << n.error().message();
    Msg r = parseOrDie(std::span<const uint8_t>(buf.data(), *n));
    EXPECT_EQ(ldns_pkt_id(r.get()), 100 + i);
    EXPECT_EQ(answerText(r), "same.example.\t60\tIN\tA\t10.0.0.8");
  }
  EXPECT_TRUE(waited);
  EXPECT_EQ(up.udpQueries(), 1);
  auto s = proxy->Stats();
  EXPECT_EQ(s.Queries, static_cast<uint64_t>(kClients));
  EXPECT_EQ(s.Answered, static_cast<uint64_t>(kClients));
}

}  // namespace
}  // namespace torvane::dns
