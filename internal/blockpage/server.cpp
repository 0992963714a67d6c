#include "internal/blockpage/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/base/context.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/blockpage/page.hpp"
#include "internal/blockpage/reason.hpp"
#include "internal/platform/localtime.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::blockpage {

namespace {

constexpr int kIOTimeoutSeconds = 5;
constexpr Duration kStopGrace = std::chrono::seconds(3);
constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxCode = 64;
// A page request carries no body worth reading; a sinkhole takes whatever a browser sends.
constexpr size_t kMaxRequestBody = 64 * 1024;
// The page is cheap and a browser opens a few connections at most.
constexpr size_t kWorkersPerListener = 4;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validCode(std::string_view s) {
  return s.size() <= kMaxCode && std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '-' || c == '_'; });
}

// The domain as recorded (one trailing dot off, lower case), or none when it is no name.
std::optional<std::string> cleanDomain(std::string_view d) {
  if (d.ends_with('.')) d.remove_suffix(1);
  if (d.empty() || d.size() > kMaxDomain) return std::nullopt;
  std::string out;
  for (char c : d) {
    c = lower(c);
    if (!isAlnum(c) && c != '.' && c != '-' && c != '_') return std::nullopt;
    out += c;
  }
  return out;
}

bool validCorrelationID(std::string_view id) { return id.size() >= 3 && id.starts_with("CF-") && validCode(id); }

// The library reads the body of a POST without a length until the connection ends, which a
// browser waiting for the page never does. A request without a body therefore gets its page
// before the routing, whatever its method; one with a body is routed once the body is read.
bool carriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

// Every route answers any method the library parses: a page may be reached by a form's POST
// as well as by a link. An empty path stands for every path.
void route(httplib::Server& svr, const std::string& path, const httplib::Server::Handler& h) {
  const std::string pattern = path.empty() ? ".*" : path;
  svr.Get(pattern, h);  // and HEAD
  svr.Post(pattern, h);
  svr.Put(pattern, h);
  svr.Patch(pattern, h);
  svr.Delete(pattern, h);
  svr.Options(pattern, h);
}

// The routes of one listener, by exact path ("" for every path).
void routeAll(httplib::Server& svr, std::vector<std::pair<std::string, httplib::Server::Handler>> routes) {
  for (const auto& [path, h] : routes) route(svr, path, h);
  svr.set_pre_routing_handler([routes = std::move(routes)](const httplib::Request& req, httplib::Response& res) {
    using Outcome = httplib::Server::HandlerResponse;
    if (carriesBody(req)) return Outcome::Unhandled;
    for (const auto& [path, h] : routes) {
      if (path.empty() || path == req.path) {
        h(req, res);
        return Outcome::Handled;
      }
    }
    res.status = 404;
    return Outcome::Handled;
  });
}

void sendPage(const Result<std::string>& page, httplib::Response& res) {
  if (!page) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(*page, "text/html; charset=utf-8");
}

// The methods the library parses; it answers 400 to any other before a handler runs.
bool libraryMethod(std::string_view m) {
  static constexpr std::string_view known[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(known), std::end(known), m) != std::end(known);
}

// Methods the library parses but routes nowhere: it neither reads their body nor has a
// handler table for them, and answers 400 once a body kept them from the page before the
// routing. As POST, which every route answers, the body is read and the page served.
void routeAsPost(httplib::Request& req) {
  static constexpr std::string_view unrouted[] = {"TRACE", "CONNECT", "PRI"};
  if (std::find(std::begin(unrouted), std::end(unrouted), req.method) != std::end(unrouted)) req.method = "POST";
}

// What the method of the next request line is to the library.
enum class MethodKind {
  known,      // parsed as it stands
  renamed,    // one HTTP allows but the library refuses, named POST in its place
  malformed,  // no method at all: the library answers 400 without reading the headers
};

bool tokenChar(char c) { return isAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

constexpr size_t kMaxMethod = 32;
constexpr size_t kReadChunk = 4096;

// A connection read through a buffer, so that the method of each request can be seen before
// the library parses it. The buffer holds at most one chunk beyond a method's length.
class connStream final : public httplib::Stream {
 public:
  connStream(socket_t sock, int readMs, int writeMs) : sock_(sock), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override { return !buf_.empty() || wait(false, readMs_); }
  bool is_writable() const override { return wait(true, writeMs_); }
  ssize_t read(char* ptr, size_t size) override {
    if (buf_.empty() && !fill(readMs_)) return -1;
    const size_t n = std::min(size, buf_.size());
    std::memcpy(ptr, buf_.data(), n);
    buf_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
  }
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return sock_; }

  // Whether another request starts within ms; gives up early once `running` turns false, so
  // an idle connection does not hold up a stop.
  bool awaitRequest(int ms, const std::function<bool()>& running) {
    constexpr int kSlice = 100;
    for (; ms > 0 && buf_.empty() && running(); ms -= kSlice) {
      if (wait(false, std::min(ms, kSlice))) return fill(0);
    }
    return !buf_.empty();
  }

  // Looks at the method of the request about to be parsed. One HTTP allows but the library
  // refuses is named POST instead, which every route answers with the page.
  MethodKind adoptForeignMethod() {
    // A client may send a line break after a body; it starts no request.
    for (size_t skipped = 0; skipped <= kMaxMethod;) {
      const size_t breaks = std::min(buf_.find_first_not_of("\r\n"), buf_.size());
      buf_.erase(0, breaks);
      skipped += breaks;
      if (!buf_.empty() || !fill(readMs_)) break;
    }
    while (buf_.find(' ') == std::string::npos && buf_.size() <= kMaxMethod && fill(readMs_)) {
    }
    const size_t end = buf_.find(' ');
    if (end == 0 || end > kMaxMethod) return MethodKind::malformed;
    const std::string_view method(buf_.data(), end);
    if (!std::all_of(method.begin(), method.end(), tokenChar)) return MethodKind::malformed;
    if (libraryMethod(method)) return MethodKind::known;
    buf_.replace(0, end, "POST");
    return MethodKind::renamed;
  }

 private:
  bool wait(bool write, int ms) const {
    return platform::waitSocket(platform::SysHandle::fromNative(static_cast<std::intptr_t>(sock_)), write, ms);
  }
  bool fill(int ms) {
    if (!wait(false, ms)) return false;
    char chunk[kReadChunk];
    const ssize_t n = httplib::detail::read_socket(sock_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  socket_t sock_;
  int readMs_;
  int writeMs_;
  std::string buf_;
};

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The library's server, but a request whose method the library does not know gets the page
// its path would give, as any other method does, and then the connection ends. The library
// refuses such a request line before any handler sees it and keeps its own connection loop
// to itself, so this loop feeds each request to the library's request handling instead.
//
// A request the library cannot read (no method, no version) is answered 400 without its
// headers being read: whatever follows on the connection is no longer known to start a
// request, and each header line would be answered 400 in turn. So that answer is the
// connection's last.
class pageServer final : public httplib::Server {
  bool process_and_close_socket(socket_t sock) override {
    bool served = false;
    {
      connStream strm(sock, millis(read_timeout_sec_, read_timeout_usec_), millis(write_timeout_sec_, write_timeout_usec_));
      for (size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!strm.awaitRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000), [this] { return svr_sock_ != INVALID_SOCKET; })) break;
        const MethodKind method = strm.adoptForeignMethod();
        const bool last = method != MethodKind::known || left == 1;
        bool closed = false;
        // Called only for a request whose line and headers were read.
        bool read = false;
        served = process_request(strm, last, closed, [&read](httplib::Request& req) {
          read = true;
          routeAsPost(req);
        });
        if (!served || closed || last || !read) break;
      }
    }
    httplib::detail::close_socket(sock);
    return served;
  }
};

}  // namespace

struct Server::httpServer {
  pageServer svr;
  WaitGroup served;
  std::atomic<bool> ended{false};
};

struct Server::tlsCloser {
  explicit tlsCloser(platform::TcpListener l) : listener(std::move(l)) {}
  platform::TcpListener listener;
  WaitGroup served;
};

namespace {

// The library's task queue over a pool whose threads start as connections come: a sinkhole
// nobody visits keeps no threads.
class lazyTaskQueue final : public httplib::TaskQueue {
 public:
  explicit lazyTaskQueue(size_t limit) : pool_(limit) {}
  void enqueue(std::function<void()> fn) override { (void)pool_.push(std::move(fn)); }
  void shutdown() override { pool_.stop(); }

 private:
  WorkerPool pool_;
};

std::shared_ptr<Server::httpServer> newHTTPServer() {
  auto s = std::make_shared<Server::httpServer>();
  s->svr.set_read_timeout(kIOTimeoutSeconds, 0);
  s->svr.set_write_timeout(kIOTimeoutSeconds, 0);
  s->svr.set_payload_max_length(kMaxRequestBody);
  s->svr.new_task_queue = [] { return new lazyTaskQueue(kWorkersPerListener); };
  // The library's own options let a second listener share the port (SO_REUSEPORT).
  s->svr.set_socket_options([](socket_t fd) { platform::setExclusiveListenerOptions(platform::SysHandle::fromNative(static_cast<std::intptr_t>(fd))); });
  return s;
}

// Serves s on its bound listener in a task of its own, and returns once the accept loop
// runs: the library's stop() does nothing before that, so a server stopped at once would
// otherwise stay up.
void serve(TaskGroup& tasks, const std::shared_ptr<Server::httpServer>& s) {
  s->served.add();
  tasks.go([s] {
    (void)s->svr.listen_after_bind();
    s->ended.store(true, std::memory_order_release);
    s->served.done();
  });
  while (!s->svr.is_running() && !s->ended.load(std::memory_order_acquire)) std::this_thread::yield();
}

}  // namespace

Server::Server(std::string addr, bool sinkhole, Clock& clock)
    : clock_(clock), addr_(std::move(addr)), sinkhole_(sinkhole), tmpl_(Template::parse("blockpage", kPageTemplate, pageFields())) {}

std::shared_ptr<Server> Server::NewServer(Clock& clock) {
  return std::shared_ptr<Server>(new Server(kDefaultAddr, true, clock));
}

std::shared_ptr<Server> Server::NewServerWithAddr(std::string addr, Clock& clock) {
  return std::shared_ptr<Server>(new Server(std::move(addr), false, clock));
}

Server::~Server() {
  (void)Stop();
  tasks_.wait();
}

void Server::UpdateConfig(const Config& config) {
  WriterLock lock(mu_);
  config_ = config;
}

std::string Server::Addr() {
  ReaderLock lock(mu_);
  return boundAddr_;
}

Status Server::Start() {
  const std::string addr = addr_.empty() ? kDefaultAddr : addr_;
  auto s = newHTTPServer();
  const httplib::Server::Handler blocked = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string domain = req.get_param_value("domain");
    BlockNotice notice{domain, req.get_param_value("id"), req.get_param_value("category"),
                       req.get_param_value("reason"), {}};
    sendPage(renderPage(domain, notice), res);
  };
  routeAll(s->svr, {{"/blocked", blocked},
                    {"/health", [](const httplib::Request&, httplib::Response& res) {
                       res.status = 200;
                       res.set_content("ok", "text/plain; charset=utf-8");
                     }}});

  auto hp = platform::splitHostPort(addr);
  if (!hp) return fail(wrap("block page server listen", hp.error()));
  int port = -1;
  const auto& portText = hp->second;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return fail(Error(fmt::format("block page server listen: listen tcp {}: invalid port", addr)));
  }
  errno = 0;
  if (port == 0) {
    port = s->svr.bind_to_any_port(hp->first);
  } else if (!s->svr.bind_to_port(hp->first, port)) {
    port = -1;
  }
  if (port <= 0) {
    const int err = errno;
    return fail(Error(fmt::format("block page server listen: listen tcp {}: {}", addr,
                                  err ? std::strerror(err) : "cannot bind")));
  }
  serve(tasks_, s);
  {
    WriterLock lock(mu_);
    server_ = s;
    boundAddr_ = platform::joinHostPort(hp->first, std::to_string(port));
  }
  if (sinkhole_) {
    openSinkholePair("127.0.0.1", "127.0.0.1");
    openSinkholePair("::1", "::1");
  }
  return ok();
}

void Server::openSinkholePair(const std::string& httpHost, const std::string& tlsHost) {
  auto s = newHTTPServer();
  routeAll(s->svr, {{"", [this](const httplib::Request& req, httplib::Response& res) {
                       std::string host;
                       for (char c : req.get_header_value("Host")) host += lower(c);
                       if (auto hp = platform::splitHostPort(host)) host = hp->first;
                       sendPage(renderPage(host, lookupRecent(host).value_or(BlockNotice{})), res);
                     }}});
  if (!s->svr.bind_to_port(httpHost, 80)) return;
  {
    WriterLock lock(mu_);
    httpServers_.push_back(s);
  }
  serve(tasks_, s);

  auto at = platform::AddrPort::parse(platform::joinHostPort(tlsHost, "443"));
  if (!at) return;
  auto l = platform::TcpListener::listen(*at);
  if (!l) return;
  auto closer = std::make_shared<tlsCloser>(std::move(*l));
  {
    WriterLock lock(mu_);
    tlsClosers_.push_back(closer);
  }
  // No certificate could stand for a blocked name, so the browser gets no handshake to
  // complain about: its connection just ends.
  closer->served.add();
  tasks_.go([closer] {
    while (closer->listener.accept()) {
    }
    closer->served.done();
  });
}

Status Server::Stop() {
  auto [ctx, cancel] = withTimeout(Context::background(), kStopGrace);
  CancelGuard guard(cancel);
  std::vector<std::shared_ptr<httpServer>> sinks;
  std::vector<std::shared_ptr<tlsCloser>> closers;
  std::shared_ptr<httpServer> main;
  {
    WriterLock lock(mu_);
    sinks.swap(httpServers_);
    closers.swap(tlsClosers_);
    main = std::exchange(server_, nullptr);
  }
  for (auto& s : sinks) s->svr.stop();
  for (auto& c : closers) c->listener.shutdown();
  for (auto& s : sinks) (void)s->served.wait(ctx);
  for (auto& c : closers) (void)c->served.wait(ctx);
  if (!main) return ok();
  main->svr.stop();
  if (!main->served.wait(ctx)) return fail(ErrDeadlineExceeded);
  return ok();
}

void Server::RecordBlockNotice(const BlockNotice& notice) {
  auto domain = cleanDomain(notice.Domain);
  if (!domain) return;
  if (!validCorrelationID(notice.CorrelationID)) return;
  if (!validCode(notice.Category) || !validCode(notice.ReasonCode)) return;

  WriterLock lock(mu_);
  const TimePoint now = clock_.now();
  std::erase_if(recentBlocks_, [&](const auto& e) { return now - e.second.At > kBlockValidity; });
  if (!recentBlocks_.contains(*domain) && recentBlocks_.size() >= kMaxRecentBlocks) {
    auto oldest = std::min_element(recentBlocks_.begin(), recentBlocks_.end(),
                                   [](const auto& a, const auto& b) { return a.second.At < b.second.At; });
    recentBlocks_.erase(oldest);
  }
  BlockNotice stored{*domain, notice.CorrelationID, notice.Category, notice.ReasonCode, now};
  recentBlocks_[*domain] = stored;
  latest_ = std::move(stored);
}

bool Server::freshLocked(const BlockNotice& n) const { return clock_.now() - n.At <= kBlockValidity; }

std::optional<BlockNotice> Server::LatestBlock() {
  ReaderLock lock(mu_);
  if (latest_.Domain.empty() || !freshLocked(latest_)) return std::nullopt;
  return latest_;
}

std::optional<BlockNotice> Server::lookupRecent(const std::string& domain) {
  ReaderLock lock(mu_);
  auto it = recentBlocks_.find(domain);
  if (it == recentBlocks_.end() || !freshLocked(it->second)) return std::nullopt;
  return it->second;
}

Result<std::string> Server::renderPage(const std::string& domain, const BlockNotice& notice) {
  Config config;
  {
    ReaderLock lock(mu_);
    config = config_;
  }
  std::string reference = notice.CorrelationID;
  if (reference.empty()) {
    if (auto recent = lookupRecent(notice.Domain.empty() ? domain : notice.Domain)) reference = recent->CorrelationID;
  }
  if (!tmpl_) return fail(tmpl_.error());
  const std::tm local = platform::localTime(clock_.now());
  return tmpl_->execute({
      {"Title", config.Title},
      {"BrandName", config.BrandName},
      {"Message", config.Message},
      {"LogoURL", config.LogoURL},
      {"SupportURL", config.SupportURL},
      {"ShowCorrelationID", config.ShowCorrelationID},
      {"Domain", domain},
      {"CorrelationID", reference},
      {"Category", displayCategory(notice.Category)},
      {"Reason", blockReason(notice.ReasonCode, notice.Category)},
      {"Year", static_cast<int64_t>(local.tm_year) + 1900},
  });
}

}  // namespace torvane::blockpage
