#include "internal/ipc/server.hpp"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/ipc/methods.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::ipc {
namespace {

// ---- dispatch ----

// A method's outcome: an error's text, or success with a result (nullopt: none).
using Outcome = Result<std::optional<Json>>;

template <class T>
T payloadAs(const Request& req) {
  T v{};
  // A payload that does not decode is not reported: the fields it did not set stay empty.
  if (req.Payload) (void)decode(*req.Payload, v);
  return v;
}

Outcome done(const Status& st) {
  if (!st) return fail(st.error());
  return std::optional<Json>{};
}

template <class T>
Outcome result(const Result<T>& r) {
  if (!r) return fail(r.error());
  return std::optional<Json>(Json(*r));
}

Outcome refuse(std::string_view text) { return fail(Error(std::string(text))); }

struct Route {
  std::string_view method;
  Outcome (*call)(Handler& h, const Context& ctx, const Request& req, const Caller& caller, bool readOnly);
};

// The Handler's methods and the update methods, by exact name.
constexpr Route kRoutes[] = {
    {MethodGetStatus,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool readOnly) -> Outcome {
       auto st = h.GetStatus(ctx);
       if (!st) return fail(st.error());
       // Which names the gateways blocked is for the console user and administrators only.
       if (readOnly) st->DNSBlock.reset();
       return std::optional<Json>(Json(*st));
     }},
    {MethodLoginStatus,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) { return result(h.LoginStatus(ctx)); }},
    {MethodGetLogs,
     [](Handler& h, const Context& ctx, const Request& req, const Caller&, bool) -> Outcome {
       auto lines = h.GetLogs(ctx, payloadAs<GetLogsArgs>(req).Tail);
       if (!lines) return fail(lines.error());
       Json arr = Json::array();
       for (auto& l : *lines) arr.push_back(std::move(l));
       return std::optional<Json>(std::move(arr));
     }},
    {MethodGetSettings,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) { return result(h.GetSettings(ctx)); }},
    {MethodStart, [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) { return done(h.Start(ctx)); }},
    {MethodStop, [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) { return done(h.Stop(ctx)); }},
    {MethodFailover,
     [](Handler& h, const Context& ctx, const Request& req, const Caller&, bool) -> Outcome {
       auto a = payloadAs<FailoverArgs>(req);
       if (a.GatewayID.empty()) return refuse(ErrTextMissingGatewayID);
       return done(h.Failover(ctx, a.GatewayID));
     }},
    {MethodStartLogin,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) { return result(h.StartLogin(ctx)); }},
    {MethodStartTokenLogin,
     [](Handler& h, const Context& ctx, const Request& req, const Caller&, bool) -> Outcome {
       auto a = payloadAs<TokenLoginArgs>(req);
       if (a.Token.empty()) return refuse(ErrTextMissingToken);
       return result(h.StartTokenLogin(ctx, a.Token));
     }},
    {MethodStartOIDCLogin,
     [](Handler& h, const Context& ctx, const Request& req, const Caller&, bool) -> Outcome {
       auto a = payloadAs<OIDCLoginArgs>(req);
       if (a.Token.empty()) return refuse(ErrTextMissingToken);
       return result(h.StartOIDCLogin(ctx, a.Token, a.TenantID));
     }},
    {MethodLogout, [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) { return done(h.Logout(ctx)); }},
    {MethodApplySettings,
     [](Handler& h, const Context& ctx, const Request& req, const Caller& caller, bool) {
       return done(h.ApplySettings(ctx, payloadAs<ApplySettingsArgs>(req), caller));
     }},
    {MethodRefreshPolicy,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) { return done(h.RefreshPolicy(ctx)); }},
    {MethodSetExitNodeEnabled,
     [](Handler& h, const Context& ctx, const Request& req, const Caller&, bool) {
       return done(h.SetExitNodeEnabled(ctx, payloadAs<SetExitNodeEnabledArgs>(req).Enabled));
     }},
    {MethodSelectExitNode,
     [](Handler& h, const Context& ctx, const Request& req, const Caller&, bool) {
       return done(h.SelectExitNode(ctx, payloadAs<SelectExitNodeArgs>(req).ExitNodeID));
     }},
    {MethodListAccounts,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) { return result(h.ListAccounts(ctx)); }},
    {MethodSwitchAccount,
     [](Handler& h, const Context& ctx, const Request& req, const Caller&, bool) -> Outcome {
       auto a = payloadAs<AccountArgs>(req);
       if (a.AccountID.empty()) return refuse(ErrTextMissingAccountID);
       return done(h.SwitchAccount(ctx, a.AccountID));
     }},
    {MethodRemoveAccount,
     [](Handler& h, const Context& ctx, const Request& req, const Caller&, bool) -> Outcome {
       auto a = payloadAs<AccountArgs>(req);
       if (a.AccountID.empty()) return refuse(ErrTextMissingAccountID);
       return done(h.RemoveAccount(ctx, a.AccountID));
     }},
    {MethodInstallUpdate,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) -> Outcome {
       auto* u = dynamic_cast<UpdateHandler*>(&h);
       if (u == nullptr) return refuse(ErrTextNoSelfUpdate);
       return done(u->InstallUpdate(ctx));
     }},
    {MethodCheckForUpdate,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) -> Outcome {
       auto* u = dynamic_cast<UpdateCheckHandler*>(&h);
       if (u == nullptr) return refuse(ErrTextNoSelfUpdate);
       return done(u->CheckForUpdate(ctx));
     }},
    {MethodCancelUpdate,
     [](Handler& h, const Context& ctx, const Request&, const Caller&, bool) -> Outcome {
       auto* u = dynamic_cast<UpdateCheckHandler*>(&h);
       if (u == nullptr) return refuse(ErrTextNoSelfUpdate);
       return done(u->CancelUpdate(ctx));
     }},
};

const Route* findRoute(std::string_view method) {
  for (const auto& r : kRoutes) {
    if (r.method == method) return &r;
  }
  return nullptr;
}

Outcome answerWithoutHandler(const MethodSpec& spec) {
  switch (spec.noHandler) {
    case NoHandlerAnswer::Pong: return std::optional<Json>(Json{{"pong", "ok"}});
    case NoHandlerAnswer::EmptyResult:
      if (spec.name == MethodGetStatus) return std::optional<Json>(Json(StatusResult{}));
      if (spec.name == MethodLoginStatus) return std::optional<Json>(Json(LoginStatusResult{}));
      return std::optional<Json>(Json(AccountsListResult{}));
    case NoHandlerAnswer::LoginPlaceholder: {
      LoginStartResult r;
      r.UserCodeURL = kPlaceholderDeviceURL;
      r.ExpiresIn = std::chrono::seconds(300);
      r.PollEvery = std::chrono::seconds(5);
      return std::optional<Json>(Json(r));
    }
    case NoHandlerAnswer::Error: break;
  }
  return refuse(spec.noHandlerError);
}

// The four Farway methods; nullopt when the method is none of them.
std::optional<Outcome> handleFarway(Handler* handler, const Context& ctx, const Request& req) {
  auto* f = dynamic_cast<FarwayHandler*>(handler);
  if (req.Method == MethodFarwayEnroll) {
    if (f == nullptr) return refuse(ErrTextNoFarway);
    return done(f->FarwayEnroll(ctx));
  }
  if (req.Method == MethodFarwayRevoke) {
    if (f == nullptr) return refuse(ErrTextNoFarway);
    return done(f->FarwayRevoke(ctx, payloadAs<FarwayRevokeArgs>(req).Reason));
  }
  if (req.Method == MethodFarwayStatus) {
    if (f == nullptr) return refuse(ErrTextNoFarwayStatus);
    return result(f->FarwayStatus(ctx));
  }
  if (req.Method == MethodFarwaySwitchRegion) {
    if (f == nullptr) return refuse(ErrTextNoFarway);
    auto a = payloadAs<FarwaySwitchRegionArgs>(req);
    if (a.Region.empty()) return refuse(ErrTextMissingRegion);
    if (a.Trigger.empty()) a.Trigger = DefaultSwitchTrigger;
    return done(f->FarwaySwitchRegion(ctx, a.Region, a.Trigger));
  }
  return std::nullopt;
}

Outcome dispatch(const Request& req, Handler* handler, bool readOnly, const Context& ctx, const Caller& caller,
                 const log::Logger& logger) {
  if (readOnly && !isReadOnlyMethod(req.Method)) {
    logger.warn("read-only IPC rejected write method", {{"method", req.Method}});
    return refuse(ErrTextReadOnly);
  }
  if (req.Method == MethodPing) return std::optional<Json>(Json{{"pong", "ok"}});
  if (const Route* r = findRoute(req.Method)) {
    if (handler == nullptr) return answerWithoutHandler(*findMethod(req.Method));
    return r->call(*handler, ctx, req, caller, readOnly);
  }
  if (auto f = handleFarway(handler, ctx, req)) return *f;
  return refuse(ErrTextUnknownMethod);
}

std::string refusalLine(std::string_view text) {
  Response resp;
  resp.Error = text;
  return marshal(resp);
}

// ---- connections ----

// Splits a connection's bytes into lines: a carriage return before the line feed is dropped,
// trailing bytes at the end of input form a last line, and a line of kMaxLineBytes or more
// ends the connection.
class LineReader {
 public:
  explicit LineReader(platform::LocalConn& conn) : conn_(conn) { buf_.reserve(kInitialLineBuffer); }

  std::optional<std::string> next() {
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
      auto n = conn_.read(chunk_.data(), want);
      if (n) buf_.append(chunk_.data(), *n);
      if (!n || *n == 0) {
        if (buf_.size() == start_) return std::nullopt;
        std::string line = buf_.substr(start_);
        start_ = scan_ = buf_.size();
        return dropCR(std::move(line));
      }
    }
  }

 private:
  static std::string dropCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  platform::LocalConn& conn_;
  std::string buf_;
  std::vector<char> chunk_ = std::vector<char>(kInitialLineBuffer);
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // bytes before this hold no line feed of the current line
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  log::LoggerPtr logger;
  Handler* handler = nullptr;
  bool readOnly = false;
  PipeAccessList access;
  std::optional<uint32_t> adminGid;
  ServerOptions opts;
  std::unique_ptr<platform::LocalListener> listener;
  std::thread acceptThread;

  struct Open {
    std::shared_ptr<platform::LocalConn> conn;
    CancelFunc cancel;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Open> open;   // guarded by mu
  uint64_t nextID = 0;             // guarded by mu
  bool stopping = false;           // guarded by mu
  bool acceptJoined = false;       // guarded by mu
  std::set<uint32_t> refusedUIDs;  // guarded by mu; each refused uid is logged once
  bool limitLogged = false;        // guarded by mu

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

  void admit(std::shared_ptr<platform::LocalConn> conn) {
    auto peer = conn->peerCredentials();
    if (!peer) {
      logger->warn("IPC peer credentials unavailable", {{"error", peer.error()}});
      return;
    }
    Caller caller = callerFor(*peer, adminGid);
    if (!access.admits(caller)) {
      bool first;
      {
        std::lock_guard lk(mu);
        first = refusedUIDs.insert(peer->uid).second;
      }
      if (first) {
        logger->warn("IPC connection refused by access list", {{"uid", peer->uid}, {"pid", peer->pid}});
      }
      return;  // closed without an answer
    }
    std::unique_lock lk(mu);
    if (stopping) return;
    if (open.size() >= opts.maxConnections) {
      bool first = !std::exchange(limitLogged, true);
      lk.unlock();
      if (first) logger->warn("IPC connection limit reached", {{"limit", opts.maxConnections}});
      auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
      (void)conn->writeAll(refusalLine(ErrTextTooManyConnections) + "\n", deadline);
      return;
    }
    limitLogged = false;
    uint64_t id = nextID++;
    auto [ctx, cancel] = withCancel(Context::background());
    open[id] = Open{conn, cancel};
    lk.unlock();
    std::thread([self = shared_from_this(), id, conn, ctx, cancel, caller] {
      self->serve(*conn, ctx, cancel, caller);
      std::lock_guard g(self->mu);
      self->open.erase(id);
      self->cv.notify_all();
    }).detach();
  }

  void serve(platform::LocalConn& conn, const Context& ctx, const CancelFunc& cancel, const Caller& caller) {
    // A request in progress is cancelled once its client hangs up.
    platform::Waker wake;
    std::thread watcher;
    if (wake.valid()) {
      watcher = std::thread([&] {
        if (conn.waitHangup(wake.fd())) cancel();
      });
    }
    LineReader lines(conn);
    while (auto line = lines.next()) {
      std::string answer = answerLine(*line, handler, readOnly, ctx, caller, *logger);
      answer.push_back('\n');
      (void)conn.writeAll(answer);  // a failed write shows as a failed read next
    }
    if (watcher.joinable()) {
      wake.wake();
      watcher.join();
    }
    cancel();
    conn.shutdown();
  }

  Status stop() {
    listener->close();
    {
      std::unique_lock lk(mu);
      if (!acceptJoined) {
        acceptJoined = true;
        lk.unlock();
        acceptThread.join();
        lk.lock();
      }
      stopping = true;
      // Clients keep connections open for as long as they like (the desktop program polls
      // one for its whole life); close them so that the stop, and the restart after it,
      // never waits on a client.
      for (auto& [id, o] : open) {
        o.cancel();
        o.conn->shutdown();
      }
      if (!cv.wait_for(lk, opts.stopBound, [&] { return open.empty(); })) {
        logger->warn("IPC server stop timed out; requests still running", {{"connections", open.size()}});
      }
    }
    return ok();
  }
};

}  // namespace

std::string answerLine(std::string_view line, Handler* handler, bool readOnly, const Context& ctx,
                       const Caller& caller, const log::Logger& logger) {
  auto req = parseRequest(line);
  if (!req) return refusalLine(ErrTextInvalidJSON);
  Response resp;
  resp.ID = req->ID;
  auto out = dispatch(*req, handler, readOnly, ctx, caller, logger);
  if (out) {
    resp.OK = true;
    resp.Result = std::move(*out);
  } else {
    resp.Error = out.error().message();
  }
  return marshal(resp);
}

Result<StopFunc> StartServerWithHandler(log::LoggerPtr logger, Handler* handler, ServerOptions opts) {
  if (!logger) logger = log::New("info");
  bool managed = false;
  if (auto* m = dynamic_cast<ManagedModeProvider*>(handler)) managed = m->ManagedMode();
  auto sid = ActiveInteractiveUserSID();
  auto decision = decidePipeSecurityDescriptor(sid ? *sid : std::string(),
                                               sid ? std::nullopt : std::optional<Error>(sid.error()), managed);
  announceDecision(*logger, decision);
  if (auto* sink = dynamic_cast<IPCStatusSink*>(handler)) sink->SetIPCStatus(decision.UserIPCAvailable, decision.Reason);

  auto state = std::make_shared<ServerState>();
  auto acl = PipeAccessList::parse(decision.SDDL);
  if (!acl) return fail(wrap("listen on pipe", acl.error()));
  state->access = std::move(*acl);

  std::string group = opts.adminGroup;
  if (group.empty()) {
    const char* env = std::getenv(EnvIPCAdminGroup);
    group = env != nullptr && *env != '\0' ? std::string(text::trimSpace(env)) : std::string(kDefaultAdminGroup);
  }
  if (auto gid = platform::lookupGroupID(group)) {
    state->adminGid = *gid;
  } else {
    logger->warn("IPC administrators group not found; only root counts as administrator",
                 {{"group", group}, {"error", gid.error()}});
  }

  if (opts.path.empty()) opts.path = platform::agentSocketPath();
  auto listener = platform::LocalListener::listen(opts.path);
  if (!listener) return fail(wrap("listen on pipe", listener.error()));

  state->logger = logger;
  state->handler = handler;
  state->readOnly = decision.ReadOnly;
  state->opts = opts;
  state->listener = std::move(*listener);
  state->acceptThread = std::thread([state] { state->acceptLoop(); });
  return StopFunc([state] { return state->stop(); });
}

}  // namespace torvane::ipc
