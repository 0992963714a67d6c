// The wire-form edits against the ldns path they stand in for: both must give the same
// message (compared after one canonical ldns pack).
#include "internal/dns/wire.hpp"

#include <gtest/gtest.h>

#include "internal/dns/cache.hpp"
#include "internal/dns/proxy_sizing.hpp"
#include "internal/dns/upstream_fake_testutil.hpp"

namespace torvane::dns {
namespace {

using testing::makeQuery;
using testing::makeReply;
using testing::parseOrDie;

Bytes canonical(std::span<const uint8_t> wire) {
  Msg m = parseOrDie(wire);
  if (!m) return {};
  return packMsg(m.get()).value_or(Bytes());
}

Bytes pack(const Msg& m) { return packMsg(m.get()).value_or(Bytes()); }

TEST(Wire, WalkFindsSectionsAndOPT) {
  Bytes q = makeQuery("a.example.", LDNS_RR_TYPE_A, 9, 1232);
  auto l = walkMessage(q);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->counts[0], 1);
  EXPECT_EQ(l->counts[3], 1);
  EXPECT_EQ(l->questionEnd, 12u + 11 + 4);
  EXPECT_EQ(l->optCount, 1u);
  EXPECT_TRUE(l->optLast);
  EXPECT_EQ(l->end, q.size());
  for (size_t cut = 0; cut < q.size(); cut++) {
    EXPECT_FALSE(walkMessage(std::span<const uint8_t>(q).first(cut))) << cut;
  }
  Bytes trailing = q;
  trailing.push_back(0xff);
  ASSERT_TRUE(walkMessage(trailing));
  EXPECT_EQ(walkMessage(trailing)->end, q.size());
}

TEST(Wire, UpstreamQueryMatchesTheLdnsPath) {
  struct Case {
    const char* name;
    int edns;
    bool doBit;
  } cases[] = {{"no EDNS", -1, false}, {"EDNS 4096", 4096, false}, {"EDNS 512 with DO", 512, true}};
  for (const auto& c : cases) {
    Bytes q = makeQuery("Mixed.Example.", LDNS_RR_TYPE_AAAA, 0x1111, c.edns, c.doBit);
    auto wire = upstreamQueryWire(q, 0xbeef);
    ASSERT_TRUE(wire) << c.name;
    Msg parsed = parseOrDie(q);
    Msg want = upstreamQuery(parsed.get());
    ldns_pkt_set_id(want.get(), 0xbeef);
    EXPECT_EQ(canonical(*wire), pack(want)) << c.name;
  }
}

TEST(Wire, FittedReplyMatchesTheLdnsPath) {
  enum class opt { none, plain, withDO, badvers };
  struct Case {
    const char* name;
    int clientEDNS;
    bool clientDO;
    opt reply;
    bool tcp;
  } cases[] = {
      {"plain", -1, false, opt::none, false},
      {"client EDNS, reply without OPT", 4096, false, opt::none, false},
      {"client EDNS, reply OPT", 4096, false, opt::plain, false},
      {"client without DO, reply DO", 1232, false, opt::withDO, false},
      {"client DO, reply DO", 1232, true, opt::withDO, false},
      {"client without EDNS, reply OPT", -1, false, opt::plain, false},
      {"client without EDNS, BADVERS", -1, false, opt::badvers, false},
      {"client EDNS, BADVERS", 1232, false, opt::badvers, false},
      {"TCP", -1, false, opt::plain, true},
  };
  for (const auto& c : cases) {
    Bytes qw = makeQuery("Mixed.Example.", LDNS_RR_TYPE_A, 0x4242, c.clientEDNS, c.clientDO);
    Msg q = parseOrDie(qw);
    Msg upstreamSide = parseOrDie(makeQuery("mixed.EXAMPLE.", LDNS_RR_TYPE_A, 0x77));
    Msg reply = makeReply(upstreamSide.get(), LDNS_RCODE_NOERROR, {"mixed.example. 60 IN A 10.0.0.1"},
                          {"example. 60 IN NS ns.example."}, {"ns.example. 60 IN A 10.0.0.53"});
    if (c.reply != opt::none) ldns_pkt_set_edns_udp_size(reply.get(), 4096);
    if (c.reply == opt::withDO) ldns_pkt_set_edns_do(reply.get(), true);
    if (c.reply == opt::badvers) ldns_pkt_set_edns_extended_rcode(reply.get(), 1);
    ldns_pkt_set_aa(reply.get(), true);
    Bytes rw = pack(reply);
    auto fitted = fitReplyWire(qw, rw, ldns_pkt_edns(q.get()), ldns_pkt_edns_do(q.get()), clientLimit(q.get(), c.tcp));
    ASSERT_TRUE(fitted) << c.name;
    auto want = sizeForClient(q.get(), reply.get(), c.tcp);
    ASSERT_TRUE(want) << c.name;
    EXPECT_EQ(canonical(*fitted), canonical(*want)) << c.name;
    EXPECT_EQ(wireID(*fitted), 0x4242) << c.name;
  }
}

TEST(Wire, LeavesToLdnsWhatItDoesNotHandle) {
  Bytes qw = makeQuery("a.example.", LDNS_RR_TYPE_A, 1);
  Msg q = parseOrDie(qw);
  std::vector<std::string> many;
  for (int i = 0; i < 60; i++) many.push_back(fmt::format("a.example. 60 IN A 10.0.0.{}", i + 1));
  Bytes big = pack(makeReply(q.get(), LDNS_RCODE_NOERROR, many));
  EXPECT_FALSE(fitReplyWire(qw, big, false, false, 512));  // needs trimming
  EXPECT_TRUE(fitReplyWire(qw, big, false, false, 65535));
  Msg noQuestion = makeReply(q.get(), LDNS_RCODE_NOERROR, {});
  ldns_rr_list_set_rr_count(ldns_pkt_question(noQuestion.get()), 0);
  Bytes nq = pack(noQuestion);
  ldns_rr_list_set_rr_count(ldns_pkt_question(noQuestion.get()), 1);
  EXPECT_FALSE(fitReplyWire(qw, nq, false, false, 512));
  Bytes otherName = pack(makeReply(parseOrDie(makeQuery("ab.example.", LDNS_RR_TYPE_A, 1)).get(), LDNS_RCODE_NOERROR, {}));
  EXPECT_FALSE(fitReplyWire(qw, otherName, false, false, 512));  // another length: not a case change

  // Record data not of its type's form, which ldns may read other than the record lengths.
  Bytes head{0x00, 0x01, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  struct Case {
    const char* name;
    Bytes record;
    bool handled;
  } cases[] = {
      {"A", {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1}, true},
      {"A of 5 bytes", {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 10, 0, 0, 1, 9}, false},
      {"CNAME", {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 14}, true},
      {"CNAME with a byte over", {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 3, 0xc0, 14, 0}, false},
      {"TXT", {0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 3, 2, 'h', 'i'}, true},
      {"TXT string past its data", {0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 3, 5, 'h', 'i'}, false},
      {"pointer forward", {0xc0, 40, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1}, false},
      {"pointer into the header", {0xc0, 4, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1}, false},
      {"another type", {0xc0, 12, 0x01, 0x01, 0, 1, 0, 0, 0, 60, 0, 4, 0, 1, 'a', 'b'}, false},
  };
  for (const auto& c : cases) {
    Bytes m = head;
    m.insert(m.end(), c.record.begin(), c.record.end());
    EXPECT_EQ(fitReplyWire(qw, m, false, false, 512).has_value(), c.handled) << c.name;
  }
}


// A name of `octets` octets (the root's length byte counted), in labels of at most 63.
Bytes nameOf(size_t octets) {
  Bytes n;
  // Each label takes at least two octets, so there are never more labels than octets.
  for (size_t left = octets - 1, labels = 0; left > 0 && labels < octets; labels++) {
    size_t label = std::min<size_t>(63, left - 1);
    if (left - (label + 1) == 1) label--;  // no label of length zero before the root
    n.push_back(static_cast<uint8_t>(label));
    n.insert(n.end(), label, 'x');
    left -= label + 1;
  }
  n.push_back(0);
  return n;
}

// The walk stands in for ldns's parse on the answer path, so it must never take a message
// ldns refuses: names over 255 octets once pointers are followed, pointers that loop.
TEST(Wire, WalkRefusesWhatLdnsRefuses) {
  auto withQuestion = [](const Bytes& name, const Bytes& answer, uint16_t ancount) {
    Bytes m{0x00, 0x01, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(ancount), 0, 0, 0, 0};
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), {0, 1, 0, 1});
    m.insert(m.end(), answer.begin(), answer.end());
    return m;
  };
  Bytes aData{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1};
  Bytes pointerToQuestion{0xc0, 12};
  pointerToQuestion.insert(pointerToQuestion.end(), aData.begin(), aData.end());
  // An answer owner of two labels then a pointer to a name of 250 octets: 256 in all.
  Bytes overLong{2, 'a', 'a', 2, 'b', 'c', 0xc0, 12};
  overLong.insert(overLong.end(), aData.begin(), aData.end());
  Bytes justFits{1, 'a', 2, 'b', 'c', 0xc0, 12};
  justFits.insert(justFits.end(), aData.begin(), aData.end());
  // An owner reading "a" then a pointer back to its own start (the question ends at 32).
  Bytes loop{1, 'a', 0xc0, 32, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes message;
    bool ldnsReads;
  } cases[] = {
      {"name of 255 octets", withQuestion(nameOf(255), {}, 0), true},
      {"name of 256 octets", withQuestion(nameOf(256), {}, 0), false},
      {"answer owner through a pointer", withQuestion(nameOf(20), pointerToQuestion, 1), true},
      {"answer owner of 255 octets through a pointer", withQuestion(nameOf(250), justFits, 1), true},
      {"answer owner of 256 octets through a pointer", withQuestion(nameOf(250), overLong, 1), false},
      {"pointer loop", withQuestion(nameOf(16), loop, 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMsg(c.message).has_value(), c.ldnsReads) << c.name;
    EXPECT_EQ(walkMessage(c.message).has_value(), c.ldnsReads) << c.name;
  }
  // A pointer in the question, even one ldns reads.
  Bytes compressedQuestion{0x00, 0x01, 0x81, 0x80, 0, 2, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1};
  EXPECT_TRUE(parseMsg(compressedQuestion));
  EXPECT_FALSE(walkMessage(compressedQuestion));
}

TEST(Wire, PlainAnswers) {
  Bytes qw = makeQuery("Mixed.Example.", LDNS_RR_TYPE_A, 7, 1232);
  Msg q = parseOrDie(qw);
  auto reply = [&](ldns_pkt_rcode rcode, auto edit) {
    Msg m = makeReply(q.get(), rcode, {"mixed.example. 300 IN A 10.0.0.1", "mixed.example. 60 IN A 10.0.0.2"},
                      {}, {"ns.example. 90 IN A 10.0.0.53"});
    ldns_pkt_set_edns_udp_size(m.get(), 1232);
    edit(m.get());
    return pack(m);
  };
  auto none = [](ldns_pkt*) {};
  struct Case {
    const char* name;
    Bytes reply;
    bool plain;
  } cases[] = {
      {"noerror", reply(LDNS_RCODE_NOERROR, none), true},
      {"other letter case", pack(makeReply(parseOrDie(makeQuery("MIXED.example.", LDNS_RR_TYPE_A, 7)).get(),
                                           LDNS_RCODE_NOERROR, {"mixed.example. 60 IN A 10.0.0.2"})),
       true},
      {"nxdomain", reply(LDNS_RCODE_NXDOMAIN, none), false},
      {"servfail", reply(LDNS_RCODE_SERVFAIL, none), false},
      {"truncated", reply(LDNS_RCODE_NOERROR, [](ldns_pkt* m) { ldns_pkt_set_tc(m, true); }), false},
      {"extended code", reply(LDNS_RCODE_NOERROR, [](ldns_pkt* m) { ldns_pkt_set_edns_extended_rcode(m, 1); }), false},
      {"another type", pack(makeReply(parseOrDie(makeQuery("mixed.example.", LDNS_RR_TYPE_AAAA, 7)).get(),
                                      LDNS_RCODE_NOERROR, {})),
       false},
      {"another name", pack(makeReply(parseOrDie(makeQuery("mixed.exampla.", LDNS_RR_TYPE_A, 7)).get(),
                                      LDNS_RCODE_NOERROR, {})),
       false},
  };
  for (const auto& c : cases) {
    auto l = plainAnswer(qw, c.reply);
    ASSERT_EQ(l.has_value(), c.plain) << c.name;
    if (!l) continue;
    // What the cache and the rest of the path take from it, as the parsed message gives it.
    Msg parsed = parseOrDie(c.reply);
    EXPECT_EQ(l->anyTTL, true) << c.name;
    EXPECT_EQ(std::clamp(l->minTTL, kMinCacheTTL, kMaxCacheTTL), responseTTL(parsed.get())) << c.name;
    EXPECT_EQ(wireQuestionKey(c.reply, *l), questionKey(parsed.get())) << c.name;
  }
}

TEST(Wire, QuestionKeyLeavesEscapesToLdns) {
  for (const char* name : {"a.example.", "A-b_9.Example.", "."}) {
    Bytes w = makeQuery(name, LDNS_RR_TYPE_MX, 1);
    auto l = walkMessage(w);
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(wireQuestionKey(w, *l), questionKey(parseOrDie(w).get())) << name;
  }
  for (const char* name : {"a\\.b.example.", "sp\\032ace.example.", "a\\255.example."}) {
    Bytes w = makeQuery(name, LDNS_RR_TYPE_A, 1);
    auto l = walkMessage(w);
    ASSERT_TRUE(l) << name;
    EXPECT_FALSE(wireQuestionKey(w, *l)) << name;
  }
}

// A name may point back at bytes that run on past the pointer, into later records: here
// a DNAME's target points at a label that reads through the OPT record, which the edits
// drop for a client without EDNS. ldns reads the upstream's message; the fitted one must be
// readable too, or not made.
TEST(Wire, EditsNeverCutANameReadThroughAPointer) {
  Bytes qw = makeQuery("a.example.", LDNS_RR_TYPE_A, 0x1234);
  Bytes reply{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 1, 0, 1, 1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1,
              0, 1,
              // NS, class 0xff01: its class and TTL are the first bytes of the label below
              0xc0, 12, 0, 2, 0xff, 1, 0, 0, 0x0e, 0x10, 0, 5, 2, 'n', 's', 0xc0, 14,
              // DNAME at the root, its target "cn" then a pointer to offset 46 (a label of 39)
              0, 0, 0x27, 0x10, 0, 0, 0, 0, 0, 0, 5, 2, 'c', 'n', 0xc0, 46,
              0xc0, 14, 0, 2, 0, 1, 0, 0, 0x0e, 0x10, 0, 5, 2, 'n', 's', 0xc0, 14,
              // OPT
              0, 0, 0x29, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(parseMsg(reply));
  for (bool edns : {false, true}) {
    auto fitted = fitReplyWire(qw, reply, edns, false, 65535);
    if (fitted) {
      EXPECT_TRUE(parseMsg(*fitted)) << "client EDNS " << edns;
    }
  }
}

// The client's spelling of the question replaces the upstream's in place; a DNAME's target
// pointing into it must keep the upstream's spelling, as the ldns path keeps it.
TEST(Wire, DNAMETargetKeepsTheUpstreamsSpelling) {
  Bytes qw = makeQuery("a.example.", LDNS_RR_TYPE_A, 0x1234);
  for (const char* upstreamName : {"a.examplE.", "a.example."}) {
    Msg upstreamSide = parseOrDie(makeQuery(upstreamName, LDNS_RR_TYPE_A, 0x1234));
    Msg reply = makeReply(upstreamSide.get(), LDNS_RCODE_NOERROR, {});
    Bytes rw = pack(reply);
    // A DNAME at the root whose target is "x" then a pointer to the question's "examplE".
    rw[7] = 1;
    rw.insert(rw.end(), {0, 0, 39, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'x', 0xc0, 14});
    auto fitted = fitReplyWire(qw, rw, false, false, 512);
    if (!fitted) continue;
    auto want = sizeForClient(parseOrDie(qw).get(), parseOrDie(rw).get(), false);
    ASSERT_TRUE(want);
    EXPECT_EQ(canonical(*fitted), canonical(*want)) << upstreamName;
  }
}

// A signed answer cannot be cut record by record; too large for the client, it still may
// not pass the client's limit: it goes out empty with TC set, and the client asks over TCP.
TEST(Wire, ASignedAnswerTooLargeForTheClientGoesOutTruncated) {
  Bytes qw = makeQuery("a.example.", LDNS_RR_TYPE_A, 7);
  Msg q = parseOrDie(qw);
  for (int records : {4, 60}) {
    std::vector<std::string> many;
    for (int i = 0; i < records; i++) many.push_back(fmt::format("a.example. 60 IN A 10.0.0.{}", i + 1));
    Bytes signedReply = pack(makeReply(q.get(), LDNS_RCODE_NOERROR, many));
    // A TSIG record (hmac-sha256, a 32-byte MAC) closing the additional section.
    Bytes tsig{0, 0, 250, 0, 255, 0, 0, 0, 0};
    Bytes rdata{11, 'h', 'm', 'a', 'c', '-', 's', 'h', 'a', '2', '5', '6', 0, 0, 0, 0x65, 0x53, 0xf1, 0x00, 0x01, 0x2c, 0, 32};
    rdata.resize(rdata.size() + 32, 0xab);
    for (uint8_t b : {0, 7, 0, 0, 0, 0}) rdata.push_back(b);
    tsig.push_back(static_cast<uint8_t>(rdata.size() >> 8));
    tsig.push_back(static_cast<uint8_t>(rdata.size()));
    tsig.insert(tsig.end(), rdata.begin(), rdata.end());
    signedReply.insert(signedReply.end(), tsig.begin(), tsig.end());
    signedReply[11] = static_cast<uint8_t>(signedReply[11] + 1);
    Msg reply = parseOrDie(signedReply);
    ASSERT_TRUE(reply);
    ASSERT_NE(ldns_pkt_tsig(reply.get()), nullptr) << "ldns did not take the record as the signature";
    auto out = sizeForClient(q.get(), reply.get(), false);
    ASSERT_TRUE(out) << records;
    EXPECT_LE(out->size(), 512u) << records;
    Msg sent = parseOrDie(*out);
    ASSERT_TRUE(sent);
    if (records == 4) {
      EXPECT_FALSE(ldns_pkt_tc(sent.get()));  // it fits: passed on whole, signature and all
      EXPECT_EQ(ldns_pkt_ancount(sent.get()), 4);
      EXPECT_NE(ldns_pkt_tsig(sent.get()), nullptr);
    } else {
      EXPECT_TRUE(ldns_pkt_tc(sent.get()));
      EXPECT_EQ(ldns_pkt_ancount(sent.get()), 0);
    }
  }
}

// ldns keeps one signature per message and would drop (and leak) an earlier one: a message
// with two is refused before ldns reads it. One signature still reads.
TEST(Wire, AMessageWithTwoSignaturesIsRefused) {
  auto message = [](int signatures) {
    Bytes m{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 3, 1, 'a', 0, 0, 1, 0, 1};
    for (int i = 0; i < 3; i++) {
      if (i < signatures) {
        // Root owner, type, class ANY, TTL 0; then the algorithm (root), time signed, fudge,
        // a 4-byte MAC, the original id, the error and no other data.
        Bytes tsig{0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 21, 0, 0, 0, 0x65, 0x53, 0xf1, 0x01, 0x01, 0x2c, 0, 4, 1, 2, 3, 4,
                   0x12, 0x34, 0, 0, 0, 0};
        m.insert(m.end(), tsig.begin(), tsig.end());
      } else {
        Bytes a{0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1};
        m.insert(m.end(), a.begin(), a.end());
      }
    }
    return m;
  };
  auto two = parseMsg(message(2));
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("more than one TSIG record"), std::string::npos) << two.error().message();
  EXPECT_TRUE(parseMsg(message(1)));
  EXPECT_TRUE(parseMsg(message(0)));
}

}  // namespace
}  // namespace torvane::dns
