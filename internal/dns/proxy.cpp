#include "internal/dns/proxy.hpp"

#include <array>

#include "internal/dns/proxy_loop.hpp"
#include "internal/dns/wire.hpp"

#include "internal/base/text.hpp"

#include <ldns/ldns.h>

namespace torvane::dns {
namespace {

constexpr uint8_t kOpcodeQuery = 0;
constexpr uint8_t kOpcodeNotify = 4;

// An unparseable answer ends its query either way; the text says whether later queries
// still start at the gateway that sent it.
constexpr std::string_view kUnusableMovedOn =
    "DNS proxy got an unparseable answer from a gateway; answering SERVFAIL, the next query starts at the next gateway";
constexpr std::string_view kUnusableKept = "DNS proxy got an unparseable answer from a gateway; answering SERVFAIL";

std::string nameText(const ldns_rdf* name) {
  char* s = ldns_rdf2str(name);
  std::string out = s ? s : "";
  free(s);
  return out;
}

const ldns_rr* firstQuestion(const ldns_pkt* m) {
  const ldns_rr_list* q = ldns_pkt_question(m);
  return ldns_rr_list_rr_count(q) > 0 ? ldns_rr_list_rr(q, 0) : nullptr;
}

std::string typeText(ldns_rr_type t) {
  const ldns_rr_descriptor* d = ldns_rr_descript(t);
  return d && d->_name ? std::string(d->_name) : std::string();
}

// An answer of the server itself, for a message that never reaches the query path.
Bytes headerOnlyReply(std::span<const uint8_t> wire, uint8_t rcode) {
  Bytes out(kHeaderLen, 0);
  out[0] = wire[0];
  out[1] = wire[1];
  out[2] = static_cast<uint8_t>(0x80 | (wire[2] & 0x79));  // QR, the opcode and RD
  out[3] = rcode;
  return out;
}

Msg replyFrame(const ldns_pkt* query, ldns_pkt_rcode rcode) {
  Msg m(ldns_pkt_new());
  ldns_pkt_set_id(m.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(m.get(), true);
  ldns_pkt_set_opcode(m.get(), ldns_pkt_get_opcode(query));
  if (ldns_pkt_get_opcode(query) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(m.get(), ldns_pkt_rd(query));
    ldns_pkt_set_cd(m.get(), ldns_pkt_cd(query));
  }
  ldns_pkt_set_rcode(m.get(), rcode);
  if (const ldns_rr* q = firstQuestion(query)) {
    ldns_rr_list_push_rr(ldns_pkt_question(m.get()), ldns_rr_clone(q));
    ldns_pkt_set_qdcount(m.get(), 1);
  }
  return m;
}

bool isLoopbackOrMulticast(const platform::Addr& a) {
  const auto& b = a.bytes();
  if (a.is4()) return b[0] == 127 || (b[0] >= 224 && b[0] <= 239);
  bool loop = b[15] == 1;
  for (int i = 0; i < 15 && loop; i++) loop = b[i] == 0;
  return loop || b[0] == 0xff;
}

}  // namespace

// --- construction and lifecycle ---

std::shared_ptr<Proxy> Proxy::NewProxy(log::LoggerPtr logger, ProxyOptions opts) {
  return std::shared_ptr<Proxy>(new Proxy(std::move(logger), std::move(opts)));
}

Proxy::Proxy(log::LoggerPtr logger, ProxyOptions opts)
    : logger_(logger ? std::move(logger) : log::Discard()),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : systemClock()),
      cache_(std::make_shared<answerCache>(clock_)),
      upstreams_(std::make_shared<const std::vector<std::string>>()),
      ctx_(Context::background()) {
  auto [ctx, cancel] = withCancel(Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
  exchange_.timeout = opts_.exchangeTimeout;
  if (auto intr = platform::NetInterrupt::make()) exchange_.intr = *intr;
  // Cancelling the proxy's context ends every exchange in flight, UDP and TCP alike.
  onCancel_.emplace(ctx_, [intr = exchange_.intr] { intr.fire(); });
}

Proxy::~Proxy() { (void)Stop(); }

void Proxy::SetBlockMetadataCallback(BlockMetadataCallback cb) {
  MutexLock lock(mu_);
  onBlockedMetadata_ = std::move(cb);
}

Status Proxy::Start() {
  size_t poolSize = 0;
  {
    MutexLock lock(mu_);
    poolSize = upstreams_->size();
    if (poolSize == 0 && !permitted_) return fail("at least one upstream DNS server is required");
  }
  if (!exchange_.intr.waitable().valid()) return fail("DNS proxy: no interrupt for exchanges");
  auto at = platform::AddrPort::parse(opts_.bindAddr);
  if (!at) return fail(wrap("DNS proxy udp listen", at.error()));
  auto udp = platform::UdpListener::listen(*at);
  if (!udp) {
    // The listen error is what the caller hears; the stop only unwinds what started.
    (void)Stop();
    return fail(wrap("DNS proxy udp listen", udp.error()));
  }
  auto tcp = platform::TcpListener::listen(*at);
  if (!tcp) {
    // The listen error is what the caller hears; the stop only unwinds what started.
    (void)Stop();
    return fail(wrap("DNS proxy tcp listen", tcp.error()));
  }
  udpBound_ = udp->localAddr().value_or(*at);
  tcpBound_ = tcp->localAddr().value_or(*at);
  udpServer_.emplace(std::move(*udp));
  tcpServer_.emplace(std::move(*tcp));
  size_t loops = opts_.ioThreads;
  if (loops == 0) loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  auto share = [&](size_t total) { return (std::max<size_t>(total, 1) + loops - 1) / loops; };
  ioLoop::limits lim;
  lim.inFlight = share(opts_.udpInFlight);
  lim.sourceInFlight = share(opts_.sourceInFlight);
  lim.sourceWaiting = share(opts_.sourceWaiting);
  lim.waiting = share(opts_.udpWaiting);
  lim.tcpConnections = share(opts_.tcpConnections);
  retries_ = std::make_unique<WorkerPool>(opts_.tcpRetryWorkers);
  tcpQueries_ = std::make_unique<WorkerPool>(opts_.tcpWorkers);
  for (size_t i = 0; i < loops; i++) {
    auto loop = std::make_unique<ioLoop>(*this, lim);
    if (auto st = loop->init(); !st) {
      // The init error is what the caller hears; the stop only unwinds what started.
      (void)Stop();
      return fail(wrap("DNS proxy udp listen", st.error()));
    }
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) loopThreads_.emplace_back([l = loop.get()] { l->run(); });
  logger_->info("DNS proxy started",
                {{"bind", opts_.bindAddr}, {"primary_upstream", Upstream()}, {"upstreams", poolSize}});
  return ok();
}

Status Proxy::Stop() {
  cancel_();
  if (stopped_.exchange(true)) return ok();
  // The interrupt alone ends the loops and the worker threads; the UDP listener stays open
  // until they have answered the queries the interrupt ended.
  if (tcpServer_) tcpServer_->shutdown();
  for (auto& t : loopThreads_) t.join();
  loopThreads_.clear();
  // The loops outlive the worker threads, which report back to them.
  if (retries_) retries_->stop();
  if (tcpQueries_) tcpQueries_->stop();
  loops_.clear();
  if (udpServer_) udpServer_->shutdown();
  return ok();
}

std::pair<bool, Duration> Proxy::Degraded() {
  MutexLock lock(mu_);
  if (degradedSince_ == TimePoint{}) return {false, Duration{}};
  return {true, clock_.now() - degradedSince_};
}

void Proxy::noteFailure() {
  MutexLock lock(mu_);
  if (degradedSince_ == TimePoint{}) {
    degradedSince_ = clock_.now();
    degraded_.store(true, std::memory_order_release);
  }
}

void Proxy::noteSuccess() {
  if (!degraded_.load(std::memory_order_acquire)) return;
  MutexLock lock(mu_);
  degradedSince_ = TimePoint{};
  degraded_.store(false, std::memory_order_release);
}

ProxyStats Proxy::Stats() const {
  auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const auto& c = counters_;
  ProxyStats s;
  s.Queries = r(c.queries);
  s.Answered = r(c.answered);
  s.StaleServed = r(c.staleServed);
  s.ClientFailures = r(c.clientFailures);
  s.Failovers = r(failovers_);
  s.UpstreamAttempts = r(c.attempts);
  s.UpstreamTimeouts = r(c.timeouts);
  s.UpstreamNetErrors = r(c.netErrors);
  s.UpstreamServfails = r(c.servfails);
  s.UpstreamRefused = r(c.refused);
  s.UpstreamUnusable = r(c.unusable);
  s.LatencyLE100ms = r(c.le100);
  s.LatencyLE500ms = r(c.le500);
  s.LatencyLE1s = r(c.le1s);
  s.LatencyLE2500ms = r(c.le2500);
  s.LatencyGT2500ms = r(c.gt2500);
  s.OutageEpisodes = r(c.outageEpisodes);
  return s;
}

// --- the servers ---

bool Proxy::writeTCPReply(platform::TcpStream& conn, std::span<const uint8_t> reply) {
  Bytes framed;
  framed.reserve(reply.size() + 2);
  framed.push_back(static_cast<uint8_t>(reply.size() >> 8));
  framed.push_back(static_cast<uint8_t>(reply.size()));
  framed.insert(framed.end(), reply.begin(), reply.end());
  if (auto st = conn.writeAll(framed, platform::NetClock::now() + opts_.tcpIdleTimeout, exchange_.intr); !st) {
    logger_->debug("DNS proxy failed to write reply", {{"error", st.error()}});
    return false;
  }
  return true;
}

bool Proxy::acceptMessage(std::span<const uint8_t> wire, queryRun& r) {
  if (wire.size() < kHeaderLen) return false;
  if (wire[2] & 0x80) return false;  // a response: never answered
  uint8_t opcode = (wire[2] >> 3) & 0x0f;
  if (opcode != kOpcodeQuery && opcode != kOpcodeNotify) {
    r.out = headerOnlyReply(wire, LDNS_RCODE_NOTIMPL);
    return false;
  }
  auto count = [&](size_t off) { return (size_t{wire[off]} << 8) | wire[off + 1]; };
  if (count(4) != 1 || count(6) > 1 || count(8) > 1 || count(10) > 2) {
    r.out = headerOnlyReply(wire, LDNS_RCODE_FORMERR);
    return false;
  }
  r.wire.assign(wire.begin(), wire.end());
  // A UDP query with at most one OPT record, in the additional section, goes on from its
  // wire form; anything else is parsed now, as ldns decides what such a message means.
  auto l = r.tcp ? std::nullopt : walkMessage(wire);
  if (l && l->optCount <= 1 && !l->optElsewhere) {
    r.layout = l;
    r.qtype = static_cast<uint16_t>((wire[l->questionEnd - 4] << 8) | wire[l->questionEnd - 3]);
    r.edns = l->optCount == 1;
    if (r.edns) {
      r.ednsSize = static_cast<uint16_t>((wire[l->optFixed + 2] << 8) | wire[l->optFixed + 3]);
      r.ednsDO = (wire[l->optFixed + 6] & 0x80) != 0;
    }
    return true;
  }
  auto query = parseMsg(wire);
  if (!query) {
    r.out = headerOnlyReply(wire, LDNS_RCODE_FORMERR);
    return false;
  }
  r.parsed = std::move(*query);
  const ldns_pkt* m = r.parsed.get();
  if (const ldns_rr* q = firstQuestion(m)) r.qtype = static_cast<uint16_t>(ldns_rr_get_type(q));
  r.edns = ldns_pkt_edns(m);
  r.ednsDO = ldns_pkt_edns_do(m);
  r.ednsSize = ldns_pkt_edns_udp_size(m);
  return true;
}

const ldns_struct_pkt* Proxy::queryRun::query() {
  if (!parsed) {
    auto m = parseMsg(wire);
    parsed = m ? std::move(*m) : Msg(ldns_pkt_new());
  }
  return parsed.get();
}

std::optional<Bytes> Proxy::serveMessage(std::span<const uint8_t> wire, bool tcp) {
  queryRun r;
  r.tcp = tcp;
  if (!acceptMessage(wire, r)) return std::move(r.out);
  beginQuery(r);
  runBlocking(r);
  return std::move(r.out);
}

void Proxy::runBlocking(queryRun& r) {
  while (!r.done) {
    auto began = platform::NetClock::now();
    auto reply = exchangeUpstream(exchange_, r.query(), r.upstream(), r.tcp);
    attemptDone(r, std::move(reply), platform::NetClock::now() - began);
  }
}

// --- answers ---

Msg servfailResponse(const ldns_struct_pkt* query) { return replyFrame(query, LDNS_RCODE_SERVFAIL); }

Msg sinkholeResponse(const ldns_struct_pkt* query) {
  Msg m = replyFrame(query, LDNS_RCODE_NOERROR);
  const ldns_rr* q = firstQuestion(query);
  if (q == nullptr) return m;
  ldns_rdf* addr = nullptr;
  if (ldns_rr_get_type(q) == LDNS_RR_TYPE_A) {
    uint8_t v4[4] = {127, 0, 0, 1};
    addr = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, sizeof v4, v4);
  } else if (ldns_rr_get_type(q) == LDNS_RR_TYPE_AAAA) {
    uint8_t v6[16] = {};
    v6[15] = 1;
    addr = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, sizeof v6, v6);
  }
  if (addr == nullptr) return m;
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(q)));
  ldns_rr_set_type(rr, ldns_rr_get_type(q));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, kSinkholeTTL);
  ldns_rr_push_rdf(rr, addr);
  ldns_pkt_push_rr(m.get(), LDNS_SECTION_ANSWER, rr);
  return m;
}

std::pair<BlockMetadata, bool> ParseBlockedResponseWithMetadata(const ldns_struct_pkt* query,
                                                                const ldns_struct_pkt* reply) {
  BlockMetadata md;
  const ldns_rr* q = query ? firstQuestion(query) : nullptr;
  if (reply == nullptr || ldns_pkt_get_rcode(reply) != LDNS_RCODE_NXDOMAIN || q == nullptr) return {md, false};
  md.Domain = text::toLower(nameText(ldns_rr_owner(q)));
  if (md.Domain.ends_with('.')) md.Domain.pop_back();
  bool seen = false;
  const ldns_rr_list* extra = ldns_pkt_additional(reply);
  for (size_t i = 0; i < ldns_rr_list_rr_count(extra); i++) {
    const ldns_rr* rr = ldns_rr_list_rr(extra, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT || ldns_rr_rd_count(rr) == 0) continue;
    const ldns_rdf* first = ldns_rr_rdf(rr, 0);
    if (ldns_rdf_get_type(first) != LDNS_RDF_TYPE_STR || ldns_rdf_size(first) < 1) continue;
    const uint8_t* d = ldns_rdf_data(first);
    std::string_view s(reinterpret_cast<const char*>(d + 1), std::min<size_t>(d[0], ldns_rdf_size(first) - 1));
    if (s.starts_with(kBlockedPrefix)) {
      md.CorrelationID = std::string(text::trimSpace(s.substr(kBlockedPrefix.size())));
      seen = true;
    } else if (s.starts_with(kBlockMetaPrefix)) {
      for (const auto& piece : text::split(s.substr(kBlockMetaPrefix.size()), ";")) {
        size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        std::string key = piece.substr(0, eq);
        if (key == "category") md.Category = piece.substr(eq + 1);
        else if (key == "reason") md.ReasonCode = piece.substr(eq + 1);
      }
    }
  }
  return {md, seen && !md.CorrelationID.empty()};
}

void Proxy::writeReply(queryRun& r, const ldns_struct_pkt* reply) {
  r.done = true;
  auto out = sizeForClient(r.query(), reply, r.tcp);
  if (!out) {
    logger_->debug("DNS proxy failed to write reply", {{"error", out.error()}});
    return;
  }
  r.out = std::move(*out);
}

void Proxy::writeServfail(queryRun& r) {
  Msg m = servfailResponse(r.query());
  writeReply(r, m.get());
}

// --- the query path ---

const std::string& Proxy::queryRun::upstream() const {
  const auto& pool = *snap.upstreams;
  return pool[(start + tried) % pool.size()];
}

void Proxy::beginQuery(queryRun& r) {
  if (r.parsed && firstQuestion(r.parsed.get()) == nullptr) {
    r.done = true;
    return;
  }
  counters_.queries.fetch_add(1, std::memory_order_relaxed);
  {
    MutexLock lock(mu_);
    r.snap = poolSnapshot{upstreams_, primaryIdx_, poolEpoch_, cache_};
  }
  const auto& pool = *r.snap.upstreams;
  if (pool.empty()) {
    noteFailure();
    countEnd(r, counters_.clientFailures);
    writeServfail(r);
    return;
  }
  r.start = r.snap.primaryIdx < pool.size() ? r.snap.primaryIdx : 0;
  r.attempts.reserve(pool.size());
}

size_t Proxy::noteAttempt(queryRun& r, attemptOutcome outcome, Duration elapsed) {
  const auto& pool = *r.snap.upstreams;
  size_t idx = (r.start + r.tried) % pool.size();
  r.tried++;
  r.attempts.push_back(attemptRecord{pool[idx], outcome, elapsed});
  recordAttempt(counters_, pool[idx], outcome, elapsed);
  return idx;
}

void Proxy::attemptDone(queryRun& r, Result<Msg> reply, Duration elapsed) {
  const auto& pool = *r.snap.upstreams;
  attemptOutcome outcome = reply ? classifyAttempt(reply->get(), nullptr) : classifyAttempt(nullptr, &reply.error());
  size_t idx = noteAttempt(r, outcome, elapsed);
  const std::string& upstream = pool[idx];
  if (outcome == attemptOutcome::unusable) {
    // The query still ends here, but a gateway that keeps sending garbage must not stay
    // the first one asked: the next query starts after it.
    bool moved = false;
    {
      MutexLock lock(mu_);
      if (pool.size() > 1) {
        moved = movePrimaryLocked(r.snap.epoch, (idx + 1) % pool.size(), pool[(idx + 1) % pool.size()]);
      }
    }
    logger_->warn(moved ? kUnusableMovedOn : kUnusableKept,
                  {{"upstream", upstream}, {"error_class", "parse"}, {"error", reply.error()}});
    countEnd(r, counters_.clientFailures);
    writeServfail(r);
    return;
  }
  if (outcome == attemptOutcome::ok) {
    answered(r, idx, std::move(*reply));
    return;
  }
  if (r.tried == pool.size()) finishOutage(r);
}

void Proxy::plainAttemptDone(queryRun& r, Duration elapsed) {
  // A plain answer is a NOERROR one: it counts as answered.
  answered(r, noteAttempt(r, attemptOutcome::ok, elapsed), nullptr);
}

void Proxy::answered(queryRun& r, size_t idx, Msg answer) {
  const auto& pool = *r.snap.upstreams;
  const std::string& upstream = pool[idx];
  if (r.tried > 1) {
    {
      MutexLock lock(mu_);
      movePrimaryLocked(r.snap.epoch, idx, upstream);
    }
    failovers_.fetch_add(1, std::memory_order_relaxed);
    logFailover(pool[r.start], upstream, r.attempts, r.query());
  }
  finishAnswer(r, std::move(answer), upstream);
}

void Proxy::finishAnswer(queryRun& r, Msg answer, const std::string& answeredBy) {
  if (!stillEligible(r.snap.epoch, answeredBy)) {
    countEnd(r, counters_.clientFailures);
    writeServfail(r);
    return;
  }
  countEnd(r, counters_.answered);
  noteSuccess();
  logOutageEnded();
  auto qtype = r.qtype;
  // A plain answer is a NOERROR one, never a block marker (an NXDOMAIN).
  if (answer && (qtype == LDNS_RR_TYPE_A || qtype == LDNS_RR_TYPE_AAAA || qtype == LDNS_RR_TYPE_HTTPS)) {
    const ldns_pkt* query = r.query();
    auto [md, blocked] = ParseBlockedResponseWithMetadata(query, answer.get());
    if (blocked) {
      BlockMetadataCallback cb;
      {
        MutexLock lock(mu_);
        cb = onBlockedMetadata_;
      }
      if (cb) cb(md);
      answer = sinkholeResponse(query);
      r.answerWire = {};
      r.plain = nullptr;
    }
  }
  std::optional<Bytes> fitted;
  if (!r.answerWire.empty()) {
    size_t limit = clientLimit(r.edns, r.ednsSize, r.tcp);
    fitted = r.layout && r.plain ? fitReplyWire(r.wire, *r.layout, r.answerWire, *r.plain, r.edns, r.ednsDO, limit)
                                 : fitReplyWire(r.wire, r.answerWire, r.edns, r.ednsDO, limit);
  }
  if (fitted) {
    r.out = std::move(fitted);
    r.done = true;
  } else {
    if (!answer) {
      // A plain answer that needs trimming: ldns packs it.
      auto parsed = parseMsg(r.answerWire);
      if (!parsed) {
        countEnd(r, counters_.clientFailures);
        writeServfail(r);
        return;
      }
      answer = std::move(*parsed);
    }
    writeReply(r, answer.get());
  }
  if (r.plain && !r.answerWire.empty()) {
    r.snap.cache->store(r.answerWire, *r.plain);
  } else {
    r.snap.cache->store(std::move(answer));
  }
}

void Proxy::countEnd(queryRun& r, std::atomic<uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
  r.endedIn = &counter;
}

void Proxy::finishOutage(queryRun& r) {
  noteFailure();
  Msg stale = r.snap.cache->stale(r.query());
  if (stale && currentPool(r.snap.epoch)) {
    countEnd(r, counters_.staleServed);
    logOutage(r.attempts, r.query(), true);
    writeReply(r, stale.get());
    return;
  }
  countEnd(r, counters_.clientFailures);
  logOutage(r.attempts, r.query(), false);
  writeServfail(r);
}

// --- logs ---

void Proxy::logFailover(const std::string& from, const std::string& to, const std::vector<attemptRecord>& attempts,
                        const ldns_struct_pkt* query) {
  Duration cost{};
  for (const auto& a : attempts) cost += a.elapsed;
  auto noted = failoverLog_.note(from, clock_.now(), cost);
  if (!noted.log) return;
  std::vector<attemptRecord> failed(attempts.begin(), attempts.end() - 1);
  // The queried name tells what the user looks up: it stays at debug level, out of the
  // levels that reach the console user's log view and diagnostic archives.
  const ldns_rr* q = firstQuestion(query);
  logger_->debug("DNS proxy query failed over", {{"from", from}, {"question", q ? nameText(ldns_rr_owner(q)) : ""}});
  if (noted.previous) {
    logger_->info("DNS proxy failed over", {{"from", from},
                                            {"to", to},
                                            {"reason", summarizeAttempts(failed)},
                                            {"waited", roundMs(cost)},
                                            {"suppressed_since_last", noted.previous->suppressed},
                                            {"worst_wait", roundMs(noted.previous->worst)}});
    return;
  }
  logger_->info("DNS proxy failed over",
                {{"from", from}, {"to", to}, {"reason", summarizeAttempts(failed)}, {"waited", roundMs(cost)}});
}

void Proxy::logOutage(const std::vector<attemptRecord>& attempts, const ldns_struct_pkt* query, bool servedStale) {
  Duration cost{};
  for (const auto& a : attempts) cost += a.elapsed;
  auto noted = outageLog_.note(std::string(kOutageKey), clock_.now(), cost);
  if (!noted.log) return;
  counters_.outageEpisodes.fetch_add(1, std::memory_order_relaxed);
  const ldns_rr* q = firstQuestion(query);
  const std::string qtype = q ? typeText(ldns_rr_get_type(q)) : "";
  // As in logFailover: the name only at debug level.
  logger_->debug("DNS proxy query unanswered by every gateway",
                 {{"question", q ? nameText(ldns_rr_owner(q)) : ""}, {"qtype", qtype}});
  if (noted.previous) {
    logger_->warn("DNS proxy: no gateway answered", {{"qtype", qtype},
                                                     {"attempts", summarizeAttempts(attempts)},
                                                     {"waited", roundMs(cost)},
                                                     {"served_stale", servedStale},
                                                     {"suppressed_since_last", noted.previous->suppressed},
                                                     {"worst_wait", roundMs(noted.previous->worst)}});
    return;
  }
  logger_->warn("DNS proxy: no gateway answered", {{"qtype", qtype},
                                                   {"attempts", summarizeAttempts(attempts)},
                                                   {"waited", roundMs(cost)},
                                                   {"served_stale", servedStale}});
}

void Proxy::logOutageEnded() {
  TimePoint now = clock_.now();
  auto closed = outageLog_.close(std::string(kOutageKey), now);
  if (!closed) return;
  logger_->info("DNS proxy: gateways answering again", {{"outage", roundMs(closed->duration)},
                                                        {"failed_queries", closed->total},
                                                        {"worst_wait", roundMs(closed->worst)}});
}

// --- the pool ---

std::string normalizeUpstream(std::string_view textIn) {
  std::string t(text::trimSpace(textIn));
  if (t.empty()) return t;
  if (platform::splitHostPort(t)) return t;
  if (t.find(':') == std::string::npos) return t + ":53";
  return "[" + t + "]:53";
}

void Proxy::SetUpstreams(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    std::string n = normalizeUpstream(e);
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  setUpstreamsNormalized(std::move(out));
}

void Proxy::setUpstreamsNormalized(std::vector<std::string> list) {
  MutexLock lock(mu_);
  if (permitted_) std::erase_if(list, [&](const std::string& u) REQUIRES(mu_) { return !permitted_->contains(u); });
  if (list == *upstreams_) return;
  upstreams_ = std::make_shared<const std::vector<std::string>>(std::move(list));
  primaryIdx_ = 0;
  poolEpoch_++;
}

void Proxy::SetUpstream(const std::string& upstream) { SetUpstreams({upstream}); }

void Proxy::SetUpstreamMembers(const std::vector<std::string>& list) {
  std::set<std::string> members;
  for (const auto& e : list) {
    std::string n = normalizeUpstream(e);
    if (!n.empty()) members.insert(std::move(n));
  }
  bool unchanged = false;
  {
    MutexLock lock(mu_);
    if (permitted_) std::erase_if(members, [&](const std::string& u) REQUIRES(mu_) { return !permitted_->contains(u); });
    unchanged = members.size() == upstreams_->size() &&
                std::all_of(upstreams_->begin(), upstreams_->end(), [&](const auto& u) { return members.contains(u); });
  }
  if (!unchanged) SetUpstreams(list);
}

void Proxy::SetPermittedUpstreams(const std::vector<std::string>& addresses) {
  std::set<std::string> next;
  for (const auto& a : addresses) {
    auto addr = platform::Addr::parse(text::trimSpace(a));
    if (!addr) continue;
    platform::Addr u = addr->unmap();
    if (u.isUnspecified() || isLoopbackOrMulticast(u)) continue;
    next.insert(platform::AddrPort{u, 53}.str());
  }
  MutexLock lock(mu_);
  if (permitted_ && *permitted_ == next) return;
  permitted_ = std::move(next);
  std::vector<std::string> kept;
  for (const auto& u : *upstreams_) {
    if (permitted_->contains(u)) kept.push_back(u);
  }
  upstreams_ = std::make_shared<const std::vector<std::string>>(std::move(kept));
  primaryIdx_ = 0;
  poolEpoch_++;
  cache_ = std::make_shared<answerCache>(clock_);
}

void Proxy::ClearPermittedUpstreams() {
  MutexLock lock(mu_);
  if (!permitted_) return;
  permitted_.reset();
  poolEpoch_++;
  cache_ = std::make_shared<answerCache>(clock_);
}

std::string Proxy::Upstream() {
  MutexLock lock(mu_);
  if (upstreams_->empty()) return "";
  return primaryIdx_ < upstreams_->size() ? (*upstreams_)[primaryIdx_] : upstreams_->front();
}

bool Proxy::movePrimaryLocked(uint64_t epoch, size_t idx, const std::string& upstream) {
  if (epoch != poolEpoch_ || idx >= upstreams_->size() || (*upstreams_)[idx] != upstream) return false;
  primaryIdx_ = idx;
  return true;
}

bool Proxy::stillEligible(uint64_t epoch, const std::string& upstream) {
  MutexLock lock(mu_);
  if (epoch == poolEpoch_) return true;
  if (permitted_ && !permitted_->contains(upstream)) return false;
  return std::find(upstreams_->begin(), upstreams_->end(), upstream) != upstreams_->end();
}

bool Proxy::currentPool(uint64_t epoch) {
  MutexLock lock(mu_);
  return epoch == poolEpoch_;
}

std::vector<std::string> Proxy::upstreamsForTest() {
  MutexLock lock(mu_);
  return *upstreams_;
}

uint64_t Proxy::poolEpochForTest() {
  MutexLock lock(mu_);
  return poolEpoch_;
}

std::shared_ptr<answerCache> Proxy::cacheForTest() {
  MutexLock lock(mu_);
  return cache_;
}

}  // namespace torvane::dns
