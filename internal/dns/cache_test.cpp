#include "internal/dns/cache.hpp"

#include <gtest/gtest.h>

#include "internal/dns/upstream_fake_testutil.hpp"

namespace torvane::dns {
namespace {

using testing::makeQuery;
using testing::makeReply;
using testing::parseOrDie;

Msg query(const std::string& name, ldns_rr_type type = LDNS_RR_TYPE_A, uint16_t id = 1) {
  return parseOrDie(makeQuery(name, type, id));
}

// The first question's name in presentation form.
std::string questionName(const ldns_pkt* m) {
  char* s = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(m), 0)));
  std::string out = s;
  free(s);
  return out;
}

TEST(Cache, WhatIsStored) {
  FakeClock clock;
  Msg q = query("a.example.");
  struct Case {
    const char* name;
    std::function<Msg()> reply;
    bool stored;
  } cases[] = {
      {"noerror", [&] { return makeReply(q.get(), LDNS_RCODE_NOERROR, {"a.example. 60 IN A 10.0.0.1"}); }, true},
      {"nxdomain", [&] { return makeReply(q.get(), LDNS_RCODE_NXDOMAIN, {}); }, true},
      {"servfail", [&] { return makeReply(q.get(), LDNS_RCODE_SERVFAIL, {}); }, false},
      {"refused", [&] { return makeReply(q.get(), LDNS_RCODE_REFUSED, {}); }, false},
      {"truncated",
       [&] {
         Msg m = makeReply(q.get(), LDNS_RCODE_NOERROR, {});
         ldns_pkt_set_tc(m.get(), true);
         return m;
       },
       false},
      {"two questions",
       [&] {
         Msg m = makeReply(q.get(), LDNS_RCODE_NOERROR, {});
         ldns_pkt_push_rr(m.get(), LDNS_SECTION_QUESTION,
                          ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(q.get()), 0)));
         return m;
       },
       false},
  };
  for (const auto& c : cases) {
    answerCache cache(clock);
    Msg r = c.reply();
    cache.store(r.get());
    EXPECT_EQ(cache.size(), c.stored ? 1u : 0u) << c.name;
  }
}

TEST(Cache, ResponseTTL) {
  Msg q = query("a.example.");
  struct Case {
    std::vector<std::string> answer, authority;
    uint32_t want;
  } cases[] = {
      {{}, {}, 30},
      {{"a.example. 5 IN A 10.0.0.1"}, {}, 30},
      {{"a.example. 86400 IN A 10.0.0.1"}, {}, 3600},
      {{"a.example. 900 IN A 10.0.0.1", "a.example. 600 IN A 10.0.0.2"}, {}, 600},
      {{}, {"example. 900 IN SOA ns.example. host.example. 1 2 3 4 5"}, 900},
  };
  for (const auto& c : cases) {
    Msg r = makeReply(q.get(), LDNS_RCODE_NOERROR, c.answer, c.authority);
    EXPECT_EQ(responseTTL(r.get()), c.want);
  }
}

TEST(Cache, StaleLimitAndAnswerForm) {
  FakeClock clock;
  answerCache cache(clock);
  Msg q = query("a.example.");
  Msg r = makeReply(q.get(), LDNS_RCODE_NOERROR, {"a.example. 60 IN A 10.0.0.1"}, {},
                    {"ns.example. 300 IN A 10.0.0.53"});
  cache.store(r.get());

  // The client asks with another ID and other letter case.
  Msg q2 = query("A.Example.", LDNS_RR_TYPE_A, 4242);
  clock.advance(std::chrono::seconds(60) + std::chrono::minutes(30));  // 10:00 + TTL 60 -> 10:31:00
  Msg s = cache.stale(q2.get());
  ASSERT_TRUE(s);
  EXPECT_EQ(ldns_pkt_id(s.get()), 4242);
  EXPECT_TRUE(ldns_pkt_qr(s.get()));
  char* qname = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(s.get()), 0)));
  EXPECT_STREQ(qname, "A.Example.");
  free(qname);
  for (const ldns_rr_list* l : {ldns_pkt_answer(s.get()), ldns_pkt_additional(s.get())}) {
    ASSERT_EQ(ldns_rr_list_rr_count(l), 1u);
    EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(l, 0)), 30u);
  }
  clock.advance(std::chrono::seconds(1));  // 10:31:01
  EXPECT_FALSE(cache.stale(q2.get()));
  EXPECT_FALSE(cache.stale(query("a.example.", LDNS_RR_TYPE_AAAA).get()));
}

TEST(Cache, NegativeAnswerLivesAsLongAsItsSOA) {
  FakeClock clock;
  answerCache cache(clock);
  Msg q = query("gone.example.");
  Msg r = makeReply(q.get(), LDNS_RCODE_NXDOMAIN, {}, {"example. 900 IN SOA ns.example. host.example. 1 2 3 4 900"});
  cache.store(r.get());
  clock.advance(std::chrono::seconds(2700));
  EXPECT_TRUE(cache.stale(q.get()));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache.stale(q.get()));
}

TEST(Cache, The2049thEntryEvictsTheOldest) {
  FakeClock clock;
  answerCache cache(clock);
  auto storeName = [&](int i) {
    Msg q = query(fmt::format("n{}.example.", i));
    Msg r = makeReply(q.get(), LDNS_RCODE_NOERROR, {fmt::format("n{}.example. 600 IN A 10.0.0.1", i)});
    cache.store(r.get());
    clock.advance(std::chrono::milliseconds(1));
  };
  for (int i = 0; i < 2049; i++) storeName(i);
  EXPECT_EQ(cache.size(), 2048u);
  EXPECT_FALSE(cache.stale(query("n0.example.").get()));
  EXPECT_TRUE(cache.stale(query("n1.example.").get()));
  EXPECT_TRUE(cache.stale(query("n2048.example.").get()));
}

TEST(Cache, EvictionPrefersEntriesPastTheirStaleLimit) {
  FakeClock clock;
  answerCache cache(clock);
  Msg old = query("old.example.");
  Msg oldReply = makeReply(old.get(), LDNS_RCODE_NOERROR, {"old.example. 30 IN A 10.0.0.1"});
  for (int i = 0; i < 2047; i++) {
    Msg q = query(fmt::format("n{}.example.", i));
    Msg r = makeReply(q.get(), LDNS_RCODE_NOERROR, {fmt::format("n{}.example. 3600 IN A 10.0.0.1", i)});
    cache.store(r.get());
    clock.advance(std::chrono::milliseconds(1));
    // Not the oldest entry, but the only one that expires soon.
    if (i == 0) cache.store(oldReply.get());
  }
  EXPECT_EQ(cache.size(), 2048u);
  clock.advance(std::chrono::minutes(32));  // "old" is past 30 s + 30 min
  Msg q = query("new.example.");
  Msg r = makeReply(q.get(), LDNS_RCODE_NOERROR, {"new.example. 600 IN A 10.0.0.1"});
  cache.store(r.get());
  EXPECT_EQ(cache.size(), 2048u);
  EXPECT_TRUE(cache.stale(query("n0.example.").get()));
  EXPECT_FALSE(cache.stale(old.get()));
}

TEST(Cache, KeyForm) {
  EXPECT_EQ(cacheKey("mail.example.", 28, 1), "mail.example.|28|1");
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Mail.Example.", "mail.example.|1|1"},
      {"x_Y-1.example.", "x_y-1.example.|1|1"},
      {".", ".|1|1"},
      {"A\\.b.example.", "a\\.b.example.|1|1"},         // a dot inside a label stays apart
      {"Sp\\032ace.example.", "sp\\032ace.example.|1|1"},  // as ldns writes it
  };
  for (const auto& c : cases) {
    Msg q = parseOrDie(testing::makeQuery(c.name, LDNS_RR_TYPE_A, 1));
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(questionKey(q.get()), c.key) << c.name;
  }
}

// An answer kept in wire form (as the proxy keeps plain answers) follows the same rules as
// a parsed one: what is stored, for how long, and the outage answer made of it.
TEST(Cache, WireFormKeepsTheSameRules) {
  Msg q = query("a.example.");
  auto packed = [](const Msg& m) { return packMsg(m.get()).value_or(Bytes()); };
  struct Case {
    const char* name;
    Msg reply;
  } cases[] = {
      {"noerror", makeReply(q.get(), LDNS_RCODE_NOERROR, {"a.example. 600 IN A 10.0.0.1"}, {},
                            {"ns.example. 90 IN A 10.0.0.53"})},
      {"nxdomain", makeReply(q.get(), LDNS_RCODE_NXDOMAIN, {}, {"example. 900 IN SOA ns.example. host.example. 1 2 3 4 900"})},
      {"no records", makeReply(q.get(), LDNS_RCODE_NOERROR, {})},
      {"servfail", makeReply(q.get(), LDNS_RCODE_SERVFAIL, {})},
      {"escaped name", makeReply(query("a\\.b.example.").get(), LDNS_RCODE_NOERROR, {"a\\.b.example. 60 IN A 10.0.0.1"})},
  };
  Msg truncated = makeReply(q.get(), LDNS_RCODE_NOERROR, {"a.example. 60 IN A 10.0.0.1"});
  ldns_pkt_set_tc(truncated.get(), true);
  for (auto& c : cases) {
    Bytes wire = packed(c.reply);
    auto layout = walkMessage(wire);
    ASSERT_TRUE(layout) << c.name;
    FakeClock clock;
    answerCache parsed(clock), raw(clock);
    parsed.store(c.reply.get());
    raw.store(wire, *layout);
    ASSERT_EQ(raw.size(), parsed.size()) << c.name;
    Msg ask = parseOrDie(makeQuery(questionName(c.reply.get()), LDNS_RR_TYPE_A, 77));
    for (auto step : {std::chrono::seconds(0), std::chrono::seconds(29 * 60 + 29), std::chrono::seconds(600),
                      std::chrono::seconds(300)}) {
      clock.advance(step);
      Msg a = parsed.stale(ask.get()), b = raw.stale(ask.get());
      ASSERT_EQ(bool(a), bool(b)) << c.name;
      if (a) {
        EXPECT_EQ(packed(a), packed(b)) << c.name;
      }
    }
  }
  FakeClock clock;
  answerCache raw(clock);
  Bytes wire = packed(truncated);
  raw.store(wire, *walkMessage(wire));
  EXPECT_EQ(raw.size(), 0u);
}

}  // namespace
}  // namespace torvane::dns
