#include "internal/ipc/server.hpp"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/base/text.hpp"
#include "internal/ipc/methods.hpp"
#include "internal/ipc/refusal_log.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::ipc {
namespace {

// ---- dispatch ----

// A method's outcome: an error's text, or success with a result (nullopt: none).
using Outcome = Result<std::optional<Json>>;

Outcome outcomeOf(const Status& st) {
  if (!st) return fail(st.error());
  return std::optional<Json>{};
}

template <class T>
Outcome outcomeOf(const Result<T>& r) {
  if (!r) return fail(r.error());
  return std::optional<Json>(Json(*r));
}

Outcome refuse(std::string_view text) { return fail(Error(std::string(text))); }

Result<StatusResult> statusFor(Handler& h, const Context& ctx, bool readOnly) {
  auto st = h.GetStatus(ctx);
  if (!st) return st;
  // Which names the gateways blocked is for the console user and administrators only.
  if (readOnly) st->DNSBlock.reset();
  return st;
}

// ---- GetLogs ----

// The lines a "GetLogs" answer holds at most.
size_t logTail(int64_t asked) { return static_cast<size_t>(asked > 0 ? asked : kDefaultLogTail); }

// A log line as an answer carries it: at most kMaxLogLineBytes, cut before a character
// rather than inside one.
std::string capLogLine(std::string line) {
  if (line.size() <= kMaxLogLineBytes) return line;
  size_t n = kMaxLogLineBytes;
  while (n > kMaxLogLineBytes - 3 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  line.resize(n);
  return line;
}

// The most bytes a "GetLogs" answer line can take, known from its request: a JSON string
// takes at most six bytes for each byte of the line ("<" is written as \u003c), and two
// quotes and a comma around it.
size_t logsAnswerRoom(const Request& req) {
  constexpr size_t kEnvelope = 64;  // {"id":,"ok":true,"result":[]} and the line feed
  constexpr size_t kPerLine = 6 * kMaxLogLineBytes + 3;
  const size_t idBytes = json::marshal(Json(req.ID)).size();
  GetLogsArgs args;
  if (req.Payload) (void)decode(*req.Payload, args);
  const size_t tail = logTail(args.Tail);
  if (idBytes >= kMaxAnswerBytes || tail >= kMaxAnswerBytes / kPerLine) return kMaxAnswerBytes;
  return std::min(kMaxAnswerBytes, kEnvelope + idBytes + tail * kPerLine);
}

// The newest lines of a "GetLogs" answer, as many as its tail, each within the line cap: the
// room for the answer was sized by these before it was made.
void keepLogTail(std::vector<std::string>& lines, int64_t asked) {
  const size_t keep = std::min(lines.size(), logTail(asked));
  lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  for (auto& l : lines) l = capLogLine(std::move(l));
}

template <class M>
Outcome answerWithoutHandler(const M& m) {
  switch (m.spec.noHandler) {
    case NoHandlerAnswer::EmptyResult:
      if constexpr (!std::is_void_v<typename M::Answer>) return std::optional<Json>(Json(typename M::Answer{}));
      break;
    case NoHandlerAnswer::LoginPlaceholder: {
      LoginStartResult r;
      r.UserCodeURL = kPlaceholderDeviceURL;
      r.ExpiresIn = std::chrono::seconds(300);
      r.PollEvery = std::chrono::seconds(5);
      return std::optional<Json>(Json(r));
    }
    case NoHandlerAnswer::Pong:
    case NoHandlerAnswer::Error: break;
  }
  return refuse(m.spec.noHandlerError);
}

// The payload as the method's record. A payload that does not decode is not reported unless
// the method says otherwise: the fields it did not set stay empty.
template <class A>
Status decodePayload(const MethodSpec& spec, const Request& req, A& args) {
  if constexpr (!std::is_same_v<A, NoArgs>) {
    if (!req.Payload) return ok();
    auto st = decode(*req.Payload, args);
    if (!st && !spec.invalidPayload.empty()) return fail(wrap(std::string(spec.invalidPayload), st.error()));
  }
  return ok();
}

// One method of the table: the handler's interface that serves it, its payload's check and
// the call. A handler without the interface (or none at all) gets the table's answer.
template <const auto& M>
Outcome route(Handler* handler, const Request& req, const Context& ctx, const Caller& caller) {
  using Method = std::remove_cvref_t<decltype(M)>;
  auto* h = dynamic_cast<typename Method::Iface*>(handler);
  if (h == nullptr) return answerWithoutHandler(M);
  typename Method::Args args{};
  if (auto st = decodePayload(M.spec, req, args); !st) return fail(st.error());
  if (M.lacks != nullptr && M.lacks(args)) return refuse(M.spec.check);
  auto answer = M.serve(*h, ctx, args, caller);
  if constexpr (std::is_same_v<typename Method::Args, GetLogsArgs>) {
    if (answer) keepLogTail(*answer, args.Tail);
  }
  return outcomeOf(answer);
}

struct Route {
  std::string_view method;
  Outcome (*call)(Handler* handler, const Request& req, const Context& ctx, const Caller& caller);
};

#define TORVANE_IPC_ROUTE(Name) Route{method::Name.spec.name, &route<method::Name>},
constexpr Route kRoutes[] = {TORVANE_IPC_METHODS(TORVANE_IPC_ROUTE)};
#undef TORVANE_IPC_ROUTE

const Route* findRoute(std::string_view method) {
  for (const auto& r : kRoutes) {
    if (r.method == method) return &r;
  }
  return nullptr;
}

// A method name as it may be logged: any local user can send one in the read-only fallback,
// up to a request line's length and with line breaks, so only an escaped prefix is kept.
std::string loggedMethod(std::string_view method) {
  std::string out;
  text::appendEscaped(out, method.substr(0, kLoggedMethodBytes));
  if (method.size() > kLoggedMethodBytes) out += fmt::format("... ({} bytes)", method.size());
  return out;
}

// `refusals` is the server's, which holds back a flood of refused requests; without one
// (a single line answered outside a server) every refusal is logged.
Outcome dispatch(const Request& req, Handler* handler, bool readOnly, const Context& ctx, const Caller& caller,
                 const log::Logger& logger, RefusalLog* refusals) {
  if (readOnly && !isReadOnlyMethod(req.Method)) {
    if (refusals != nullptr) {
      refusals->refused(caller.peer.uid, loggedMethod(req.Method));
    } else {
      logger.warn("read-only IPC rejected write method", {{"method", loggedMethod(req.Method)}});
    }
    return refuse(ErrTextReadOnly);
  }
  if (req.Method == method::Ping.name) return std::optional<Json>(Json{{"pong", "ok"}});
  if (const Route* r = findRoute(req.Method)) return r->call(handler, req, ctx, caller);
  return refuse(ErrTextUnknownMethod);
}

// The connection limits a new connection can pass, as the log names them.
constexpr std::string_view kLimitOfUsers = "connections of users";
constexpr std::string_view kLimitPerUser = "connections per user";

std::string refusalLine(std::string_view text) {
  Response resp;
  resp.Error = text;
  return marshal(resp);
}

// ---- GetStatus ----

// The wire text of the last status record answered. Clients poll the status (the dashboard
// every second, often several at once) far more often than it changes, and building its
// text through a JSON tree on every call was most of the call's processor time: an
// unchanged record reuses the text.
class StatusText {
 public:
  std::shared_ptr<const std::string> textFor(const StatusResult& st) EXCLUDES(mu_) {
    std::shared_ptr<const StatusResult> last;
    std::shared_ptr<const std::string> lastText;
    {
      MutexLock lock(mu_);
      last = record_;
      lastText = text_;
    }
    // Compared outside the lock: every connection's call passes here, and the record is long.
    if (last && *last == st) return lastText;
    auto record = std::make_shared<const StatusResult>(st);
    auto text = std::make_shared<const std::string>(json::marshal(Json(st)));
    MutexLock lock(mu_);
    record_ = std::move(record);
    text_ = text;
    return text;
  }

 private:
  Mutex mu_;
  std::shared_ptr<const StatusResult> record_ GUARDED_BY(mu_);
  std::shared_ptr<const std::string> text_ GUARDED_BY(mu_);
};

StatusText& statusTexts() {
  static StatusText texts;
  return texts;
}

// The same answer line the generic path gives, written around the status text: a success
// has no "error", and "result" is the answer record's last key. Room is left for the line
// feed that follows, so the answer is not copied again to take it.
std::string statusAnswer(const Request& req, Handler& h, bool readOnly, const Context& ctx) {
  Response resp;
  resp.ID = req.ID;
  auto st = statusFor(h, ctx, readOnly);
  if (!st) {
    resp.Error = st.error().message();
    return marshal(resp);
  }
  const std::shared_ptr<const std::string> text = statusTexts().textFor(*st);
  constexpr std::string_view kHead = R"({"id":)", kOK = R"(,"ok":true,"result":)";
  const std::string id = json::marshal(Json(req.ID));
  std::string line;
  line.reserve(kHead.size() + id.size() + kOK.size() + text->size() + 2);
  line.append(kHead).append(id).append(kOK).append(*text).push_back('}');
  if (line.size() < kMaxAnswerBytes) return line;
  resp.OK = false;
  resp.Error = ErrTextAnswerTooLarge;
  resp.Result.reset();
  return marshal(resp);
}

// The answer to one parsed request line, bounded to kMaxAnswerBytes.
std::string answerFor(const Result<Request>& req, Handler* handler, bool readOnly, const Context& ctx,
                      const Caller& caller, const log::Logger& logger, RefusalLog* refusals) {
  if (!req) return refusalLine(ErrTextInvalidJSON);
  if (req->Method == method::GetStatus.spec.name && handler != nullptr) return statusAnswer(*req, *handler, readOnly, ctx);
  Response resp;
  resp.ID = req->ID;
  auto out = dispatch(*req, handler, readOnly, ctx, caller, logger, refusals);
  if (out) {
    resp.OK = true;
    resp.Result = std::move(*out);
  } else {
    resp.Error = out.error().message();
  }
  std::string line = marshal(resp);
  if (line.size() < kMaxAnswerBytes) return line;
  // Only a list (the log lines of "GetLogs") can outgrow the bound: it keeps its newest
  // entries, which are what a tail asks for.
  if (resp.Result && resp.Result->is_array() && !resp.Result->empty()) {
    Json& list = *resp.Result;
    size_t excess = line.size() - (kMaxAnswerBytes - 1);
    size_t drop = 0, saved = 0;
    while (saved < excess && drop < list.size()) saved += json::marshal(list[drop++]).size() + 1;  // and its comma
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
    line = marshal(resp);
    if (line.size() < kMaxAnswerBytes) return line;
  }
  resp.OK = false;
  resp.Error = ErrTextAnswerTooLarge;
  resp.Result.reset();
  return marshal(resp);
}

// ---- connections ----

// Splits a connection's bytes into lines: a carriage return before the line feed is dropped,
// trailing bytes at the end of input form a last line, and a line of kMaxLineBytes or more
// ends the connection. A client that sends nothing for the idle bound, or leaves a line
// unfinished for the line bound, is ended too: each open connection holds a task and a
// share of the connection limit.
class LineReader {
 public:
  LineReader(platform::LocalConn& conn, Duration lineBound, Duration idleBound)
      : conn_(conn), lineBound_(lineBound), idleBound_(idleBound) {
    buf_.reserve(kInitialLineBuffer);
  }

  std::optional<std::string> next() {
    auto now = std::chrono::system_clock::now();
    const TimePoint idleDeadline = now + idleBound_;
    // Bytes already buffered start the next line now: the previous request held the reader.
    std::optional<TimePoint> lineDeadline;
    if (buf_.size() > start_) lineDeadline = now + lineBound_;
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = scan_ = nl + 1;
        return dropCR(std::move(line));
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ >= kMaxLineBytes) return std::nullopt;
      if (start_ > 0) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      // Read into a chunk of its own: growing buf_ first would zero-fill 64 KiB per request.
      size_t want = std::min(chunk_.size(), kMaxLineBytes - buf_.size());
      auto n = conn_.read(chunk_.data(), want, lineDeadline.value_or(idleDeadline));
      if (n && *n > 0) {
        if (!lineDeadline) lineDeadline = std::chrono::system_clock::now() + lineBound_;
        buf_.append(chunk_.data(), *n);
        continue;
      }
      if (!n) {
        timedOut_ = errors::is(n.error(), platform::ErrIOTimeout);
        return std::nullopt;
      }
      if (buf_.size() == start_) return std::nullopt;
      std::string line = buf_.substr(start_);
      start_ = scan_ = buf_.size();
      return dropCR(std::move(line));
    }
  }

  // The last next() ended on a bound rather than on the client.
  bool timedOut() const { return timedOut_; }
  // Bytes of an unfinished line when the reader stopped.
  bool partial() const { return buf_.size() > start_; }

 private:
  static std::string dropCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  platform::LocalConn& conn_;
  const Duration lineBound_;
  const Duration idleBound_;
  std::string buf_;
  std::vector<char> chunk_ = std::vector<char>(kInitialLineBuffer);
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // bytes before this hold no line feed of the current line
  bool timedOut_ = false;
};

// Bytes of large answers in flight over all connections. Each connection waits for one
// answer at a time and none exceeds kMaxAnswerBytes, so with this the memory that clients
// who never read can pin is bounded per connection and in total. Room goes out in the order
// it was asked for, so that a long tail is not passed over by short ones for ever; root and
// the administrators group queue apart and may use the part kept for them, as with the
// connection limit, so that the unread answers of other users never hold theirs up.
class AnswerBudget {
 public:
  AnswerBudget(size_t total, size_t forAdministrators)
      : forAdministrators_(std::min(forAdministrators, total > kMaxAnswerBytes ? total - kMaxAnswerBytes : 0)),
        free_(total) {}

  // Takes n bytes, waiting for them until the deadline; false when they did not come or the
  // server stopped. `waits` is called, without the lock, when they are not there at once: the
  // request has its place in line by then.
  bool take(size_t n, TimePoint deadline, bool administrator, const std::function<void()>& waits = {})
      EXCLUDES(mu_) {
    const size_t need = n + (administrator ? 0 : forAdministrators_);
    uint64_t ticket = 0;
    bool readyNow = false;
    {
      MutexLock lock(mu_);
      ticket = nextTicket_++;
      waiting_.insert(ticket);
      if (administrator) administratorsWaiting_.insert(ticket);
      readyNow = readyLocked(ticket, need, administrator);
    }
    if (!readyNow && waits) waits();
    MutexLock lock(mu_);
    const bool got = cv_.wait_until(
        mu_, deadline, [&]() NO_THREAD_SAFETY_ANALYSIS { return readyLocked(ticket, need, administrator); });
    waiting_.erase(ticket);
    administratorsWaiting_.erase(ticket);
    // The next in line may go now, or give up its turn.
    cv_.notify_all();
    if (!got || closed_) return false;
    free_ -= n;
    return true;
  }
  void give(size_t n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    free_ += n;
    cv_.notify_all();
  }
  // Ends every wait: a stopping server answers nobody, and its stop must not wait for room
  // that a stuck client holds.
  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // An administrator waits only for administrators who asked before; anyone else for all.
  bool firstInLineLocked(uint64_t ticket, bool administrator) const REQUIRES(mu_) {
    const auto& line = administrator ? administratorsWaiting_ : waiting_;
    return *line.begin() == ticket;
  }
  bool readyLocked(uint64_t ticket, size_t need, bool administrator) const REQUIRES(mu_) {
    return closed_ || (firstInLineLocked(ticket, administrator) && free_ >= need);
  }

  const size_t forAdministrators_;
  Mutex mu_;
  std::condition_variable_any cv_;
  size_t free_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t nextTicket_ GUARDED_BY(mu_) = 0;
  std::set<uint64_t> waiting_ GUARDED_BY(mu_);
  std::set<uint64_t> administratorsWaiting_ GUARDED_BY(mu_);
};

// What one connection holds of the budget; returned when it goes away.
class BudgetShare {
 public:
  BudgetShare(AnswerBudget& budget, bool administrator) : budget_(budget), administrator_(administrator) {}
  ~BudgetShare() { resize(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Holds exactly n bytes from now on; growing may wait until the deadline (and calls `waits`
  // when it does).
  bool resize(size_t n, TimePoint deadline = TimePoint{}, const std::function<void()>& waits = {}) {
    if (n > held_) {
      if (!budget_.take(n - held_, deadline, administrator_, waits)) return false;
    } else if (n < held_) {
      budget_.give(held_ - n);
    }
    held_ = n;
    return true;
  }

 private:
  AnswerBudget& budget_;
  const bool administrator_;
  size_t held_ = 0;
};

class ServerState {
 public:
  ServerState(log::LoggerPtr loggerArg, std::shared_ptr<Handler> handlerArg, bool readOnlyArg, std::optional<PipeAccessList> accessArg,
              std::optional<uint32_t> adminGidArg, ServerOptions optsArg,
              std::unique_ptr<platform::LocalListener> listenerArg)
      : logger(std::move(loggerArg)),
        handler(std::move(handlerArg)),
        readOnly(readOnlyArg),
        access(std::move(accessArg)),
        adminGid(adminGidArg),
        opts(std::move(optsArg)),
        listener(std::move(listenerArg)),
        budget(opts.answerBudget, opts.answerBudgetForAdministrators),
        refusals(logger, systemClock()) {
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  // Requests still running after the stop's wait have kept this state, and with it the
  // handler they call; they end within the handler's own limits.
  ~ServerState() {
    // Stopping always succeeds.
    (void)stop();
    conns.wait();
  }

  Status stop() {
    MutexLock stopping(stopMu);
    listener->close();
    if (acceptThread.joinable()) acceptThread.join();
    budget.close();
    MutexLock lock(mu);
    closed = true;
    // Clients keep connections open for as long as they like (the desktop program polls
    // one for its whole life); close them so that the stop, and the restart after it,
    // never waits on a client. Their requests run on: only the answers are dropped.
    for (auto& [id, o] : open) o.conn->shutdown();
    if (!cv.wait_for(mu, opts.stopBound, [&]() NO_THREAD_SAFETY_ANALYSIS { return open.empty(); })) {
      logger->warn("IPC server stop timed out; requests still running", {{"connections", open.size()}});
    }
    refusals.flushAll();
    return ok();
  }

 private:
  struct Open {
    std::shared_ptr<platform::LocalConn> conn;
    Caller caller;
  };

  void acceptLoop() {
    logger->info("IPC listening", {{"pipe", listener->path()}});
    for (;;) {
      auto c = listener->accept();
      if (!c) {
        if (errors::is(c.error(), platform::ErrListenerClosed)) return;
        logger->warn("IPC accept error", {{"error", c.error()}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      admit(std::make_shared<platform::LocalConn>(std::move(*c)));
    }
  }

  // Which limit a new connection of this caller would pass; empty when it may be served.
  std::string_view limitPassedLocked(const Caller& caller) REQUIRES(mu) {
    if (open.size() >= opts.maxConnections) return "connections";
    if (caller.administrator) return {};
    size_t reserved = std::min(opts.reservedForAdministrators, opts.maxConnections);
    if (open.size() >= opts.maxConnections - reserved) return kLimitOfUsers;
    size_t mine = 0;
    for (const auto& [id, o] : open) {
      if (o.caller.peer.uid == caller.peer.uid) ++mine;
    }
    if (mine >= opts.maxConnectionsPerUser) return kLimitPerUser;
    return {};
  }

  // The number of connections the limit named by limitPassedLocked allows.
  size_t capOf(std::string_view limit) const {
    if (limit == kLimitPerUser) return opts.maxConnectionsPerUser;
    if (limit == kLimitOfUsers) return opts.maxConnections - std::min(opts.reservedForAdministrators, opts.maxConnections);
    return opts.maxConnections;
  }

  void admit(std::shared_ptr<platform::LocalConn> conn) {
    auto peer = conn->peerCredentials();
    if (!peer) {
      logger->warn("IPC peer credentials unavailable", {{"error", peer.error()}});
      return;
    }
    Caller caller = callerFor(*peer, adminGid);
    if (access && !access->admits(caller)) {
      bool first;
      {
        MutexLock lock(mu);
        first = refusedUIDs.insert(peer->uid).second;
      }
      if (first) {
        logger->warn("IPC connection refused by access list", {{"uid", peer->uid}, {"pid", peer->pid}});
      }
      return;  // closed without an answer
    }
    uint64_t id = 0;
    std::string_view limit;
    bool logLimit = false;
    {
      MutexLock lock(mu);
      if (closed) return;
      limit = limitPassedLocked(caller);
      if (limit.empty()) {
        limitLogged = false;
        id = nextID++;
        open[id] = Open{conn, caller};
      } else {
        logLimit = !std::exchange(limitLogged, true);
      }
    }
    if (!limit.empty()) {
      if (logLimit) {
        logger->warn("IPC connection limit reached",
                     {{"limit", std::string(limit)}, {"uid", peer->uid}, {"max", capOf(limit)}});
      }
      auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
      // A courtesy to a refused client: it may already be gone.
      (void)conn->writeAll(refusalLine(ErrTextTooManyConnections) + "\n", deadline);
      return;
    }
    conns.go([this, id, conn, caller] {
      serve(*conn, caller);
      conn->shutdown();
      refusals.flushEnded();
      MutexLock lock(mu);
      open.erase(id);
      cv.notify_all();
    });
  }

  void serve(platform::LocalConn& conn, const Caller& caller) {
    BudgetShare share(budget, caller.administrator);
    LineReader lines(conn, opts.lineBound, opts.idleBound);
    while (auto line = lines.next()) {
      std::string answer = answerTo(std::move(*line), caller, share);
      answer.push_back('\n');
      // Only an outsized id makes another answer large; it gets room that is free now or none.
      size_t room = answer.size() > kSmallAnswerBytes ? answer.size() : 0;
      if (!share.resize(room, std::chrono::system_clock::now())) {
        logger->warn("IPC answer dropped: too many large answers waiting", {{"bytes", answer.size()}});
        break;
      }
      // A client that does not take its answer in time is ended with it.
      if (auto w = conn.writeAll(answer, std::chrono::system_clock::now() + opts.writeBound); !w) {
        if (errors::is(w.error(), platform::ErrIOTimeout)) {
          logger->debug("IPC answer not taken in time; connection closed", {{"bytes", answer.size()}});
        }
        break;
      }
      (void)share.resize(0);
    }
    if (lines.timedOut()) {
      logger->debug("IPC connection closed by its time limit", {{"partial_line", lines.partial()}});
    }
  }

  // The request is gone once this returns, before its answer waits for the client.
  std::string answerTo(std::string line, const Caller& caller, BudgetShare& share) {
    auto req = parseRequest(line);
    line = std::string();
    // A "GetLogs" answer can reach kMaxAnswerBytes: its room is taken before it is made, in
    // the order the requests came, and only as much as its tail can fill.
    const size_t room = req && req->Method == method::GetLogs.spec.name ? logsAnswerRoom(*req) : 0;
    auto waits = [&] { logger->debug("IPC log answer waits for room", {{"bytes", room}}); };
    if (room > kSmallAnswerBytes && !share.resize(room, std::chrono::system_clock::now() + opts.writeBound, waits)) {
      Response busy;
      busy.ID = req->ID;
      busy.Error = ErrTextServerBusy;
      return marshal(busy);
    }
    // Never cancelled: a request that changes state runs to completion within the handler's
    // own limits whatever its client does; a client that hung up only loses the answer.
    return answerFor(req, handler.get(), readOnly, Context::background(), caller, *logger, &refusals);
  }

  const log::LoggerPtr logger;
  const std::shared_ptr<Handler> handler;
  const bool readOnly;
  const std::optional<PipeAccessList> access;  // none: the system enforces the list on the pipe
  const std::optional<uint32_t> adminGid;
  const ServerOptions opts;
  const std::unique_ptr<platform::LocalListener> listener;
  AnswerBudget budget;
  RefusalLog refusals;

  Mutex stopMu ACQUIRED_BEFORE(mu);  // one stop at a time
  std::thread acceptThread GUARDED_BY(stopMu);

  Mutex mu;
  std::condition_variable_any cv;
  std::map<uint64_t, Open> open GUARDED_BY(mu);
  uint64_t nextID GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  std::set<uint32_t> refusedUIDs GUARDED_BY(mu);  // each refused uid is logged once
  bool limitLogged GUARDED_BY(mu) = false;

  // Last: its tasks use everything above, and the destructor waits for them first.
  TaskGroup conns;
};

}  // namespace

std::string answerLine(std::string_view line, Handler* handler, bool readOnly, const Context& ctx,
                       const Caller& caller, const log::Logger& logger) {
  return answerFor(parseRequest(line), handler, readOnly, ctx, caller, logger, nullptr);
}

Result<StopFunc> StartServerWithHandler(log::LoggerPtr logger, std::shared_ptr<Handler> handler, ServerOptions opts) {
  if (!logger) logger = log::New("info");
  bool managed = false;
  if (auto* m = dynamic_cast<ManagedModeProvider*>(handler.get())) managed = m->ManagedMode();
  auto sid = ActiveInteractiveUserSID();
  auto decision = decidePipeSecurityDescriptor(sid ? *sid : std::string(),
                                               sid ? std::nullopt : std::optional<Error>(sid.error()), managed);
  announceDecision(*logger, decision);
  if (auto* sink = dynamic_cast<IPCStatusSink*>(handler.get())) {
    sink->SetIPCStatus(decision.UserIPCAvailable, decision.Reason);
  }

  // Where the system puts the list on the pipe itself, it is also the one to judge the SDDL
  // text; elsewhere the server enforces what it can read of it.
  std::optional<PipeAccessList> acl;
  if (!platform::listenerEnforcesAccessList()) {
    auto parsed = PipeAccessList::parse(decision.SDDL);
    if (!parsed) return fail(wrap("listen on pipe", parsed.error()));
    acl = std::move(*parsed);
  }

  std::optional<uint32_t> adminGid;
  std::string group = opts.adminGroup;
  if (group.empty()) {
    const char* env = std::getenv(EnvIPCAdminGroup);
    group = env != nullptr && *env != '\0' ? std::string(text::trimSpace(env)) : std::string(kDefaultAdminGroup);
  }
  if (auto gid = platform::lookupGroupID(group)) {
    adminGid = *gid;
  } else {
    logger->warn("IPC administrators group not found; only root counts as administrator",
                 {{"group", group}, {"error", gid.error()}});
  }

  if (opts.path.empty()) opts.path = platform::agentSocketPath();
  platform::ListenOptions listenOpts;
  listenOpts.sddl = decision.SDDL;
  auto listener = platform::LocalListener::listen(opts.path, listenOpts);
  if (!listener) return fail(wrap("listen on pipe", listener.error()));

  auto state = std::make_shared<ServerState>(std::move(logger), std::move(handler), decision.ReadOnly,
                                             std::move(acl), adminGid, std::move(opts), std::move(*listener));
  return StopFunc([state] { return state->stop(); });
}

}  // namespace torvane::ipc
