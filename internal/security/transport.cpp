#include "internal/security/transport.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/mutex.hpp"
#include "internal/base/text.hpp"

namespace torvane::security {
namespace {

// libcurl is told that every named host resolves to this address, so that it never asks
// the system resolver itself; a connection to it is made by the transport's dial function.
// It is a loopback address that no proxy uses, so that a slip could only ever reach this
// computer.
constexpr const char* kDialPlaceholderIP = "127.77.77.77";

constexpr size_t kMaxIdleSlots = 4;
// The longest wait for a transfer's next event; only a safety net (see Transfer::drive).
constexpr int kIdleWaitMs = 5 * 60 * 1000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pin check's verdict travels from OpenSSL's verification callback to the transfer on
// the same thread: the handshake runs inside that transfer's curl_multi_perform.
thread_local std::string tlsPinError;

int verifyChainWithPins(X509_STORE_CTX* store, void* arg) {
  // The chain and host-name checks come first and stay in force.
  if (X509_verify_cert(store) != 1) return 0;
  const auto* pins = static_cast<const std::vector<PinHash>*>(arg);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  std::vector<const X509*> certs;
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) certs.push_back(sk_X509_value(chain, i));
  std::vector<std::vector<const X509*>> chains;
  if (!certs.empty()) chains.push_back(std::move(certs));
  auto st = verifyPinnedCertificates(*pins, chains);
  if (st) return 1;
  tlsPinError = st.error().message();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Go's method text in url.Error: "Get", "Post".
std::string goMethod(std::string_view method) {
  std::string m = text::toLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(m[0]));
  return m;
}

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  uint64_t gen = 0;
};

void destroySlot(Slot& s) {
  if (s.easy != nullptr) curl_easy_cleanup(s.easy);
  if (s.multi != nullptr) curl_multi_cleanup(s.multi);
  s = Slot{};
}

}  // namespace

struct Transport::Core {
  std::vector<PinHash> pins;
  std::atomic<size_t> dials{0};

  mutable Mutex mu;
  DialFunc dial GUARDED_BY(mu);
  std::vector<Slot> idle GUARDED_BY(mu);
  uint64_t gen GUARDED_BY(mu) = 0;

  ~Core() { closeIdle(); }

  Result<Slot> acquire() EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    Slot s;
    s.multi = curl_multi_init();
    s.easy = curl_easy_init();
    if (s.multi == nullptr || s.easy == nullptr) {
      destroySlot(s);
      return fail("initialise HTTP transfer");
    }
    MutexLock lk(mu);
    s.gen = gen;
    return s;
  }

  // Keeps the slot (and so its pooled connections) unless the pool was emptied since.
  void release(Slot s) EXCLUDES(mu) {
    curl_easy_reset(s.easy);
    {
      MutexLock lk(mu);
      if (s.gen == gen && idle.size() < kMaxIdleSlots) {
        idle.push_back(s);
        return;
      }
    }
    destroySlot(s);
  }

  void closeIdle() EXCLUDES(mu) {
    std::vector<Slot> old;
    {
      MutexLock lk(mu);
      ++gen;
      old.swap(idle);
    }
    for (auto& s : old) destroySlot(s);
  }
};

namespace {

class Transfer final : public Body {
 public:
  Transfer(std::shared_ptr<Transport::Core> core, Context ctx, CancelFunc cancel, DialFunc dial)
      : core_(std::move(core)), ctx_(std::move(ctx)), cancel_(std::move(cancel)), dial_(std::move(dial)) {
    errbuf_[0] = '\0';
  }

  ~Transfer() override {
    stopCb_.reset();
    {
      MutexLock lk(wakeMu_);
      alive_ = false;
    }
    if (slot_.easy != nullptr) {
      if (added_) curl_multi_remove_handle(slot_.multi, slot_.easy);
      core_->release(slot_);
    }
    curl_slist_free_all(headerList_);
    curl_slist_free_all(resolveList_);
    if (cancel_) cancel_();
  }

  Status setup(const Request& req) {
    auto slot = core_->acquire();
    if (!slot) return fail(slot.error());
    slot_ = *slot;
    method_ = req.method;
    url_ = req.url;
    if (auto st = targetFromURL(); !st) return st;

    CURL* e = slot_.easy;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // A resumed session skips the certificate callback, and with it the pin check.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, core_.get());
    caPEM_ = rootCAsPEMHook ? rootCAsPEMHook() : std::string();
    if (!caPEM_.empty()) {
      curl_blob blob{caPEM_.data(), caPEM_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else {
      // The same variables Go's crypto/x509 reads on this platform.
      if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') curl_easy_setopt(e, CURLOPT_CAINFO, f);
      if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') curl_easy_setopt(e, CURLOPT_CAPATH, d);
    }
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSockOpt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (!hostIsIP_) {
      std::string entry = fmt::format("{}:{}:{}", host_, port_, kDialPlaceholderIP);
      resolveList_ = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList_);
    }

    // libcurl adds headers Go does not send; an empty value removes them unless the caller
    // set one.
    bool hasAccept = false, hasContentType = false;
    for (const auto& h : req.headers.all()) {
      hasAccept |= iequals(h.name, "Accept");
      hasContentType |= iequals(h.name, "Content-Type");
      headerList_ = curl_slist_append(headerList_, fmt::format("{}: {}", h.name, h.value).c_str());
    }
    if (!hasAccept) headerList_ = curl_slist_append(headerList_, "Accept:");
    if (!hasContentType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
    headerList_ = curl_slist_append(headerList_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

    if (req.body || method_ != "GET") {
      reqBody_ = req.body.value_or("");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reqBody_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, reqBody_.data());
      if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    if (curl_multi_add_handle(slot_.multi, e) != CURLM_OK) return fail("start HTTP transfer");
    added_ = true;
    stopCb_.emplace(ctx_, [this] { wake(); });
    return ok();
  }

  // Runs the exchange until the status and headers of the final answer are in.
  Status awaitHeaders() {
    if (auto st = drive([this] { return headersDone_; }); !st) return st;
    if (headersDone_) return ok();
    if (finished_ && result_ != CURLE_OK) return fail(transferError());
    return fail("malformed HTTP response");
  }

  int status() const { return status_; }
  Headers takeHeaders() { return std::move(headers_); }

  Result<size_t> read(char* buf, size_t n) override {
    if (closed_.load()) return fail(ErrBodyClosed);
    auto st = drive([this] { return pos_ < buf_.size(); });
    if (!st) return fail(st.error());
    if (pos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(buf, buf_.data() + pos_, k);
      pos_ += k;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return k;
    }
    if (finished_ && result_ != CURLE_OK) return fail(transferError());
    return size_t{0};
  }

  Status close() override {
    if (!closed_.exchange(true)) wake();
    return ok();
  }

 private:
  template <class Pred>
  Status drive(Pred ready) {
    for (;;) {
      if (ready()) return ok();
      if (closed_.load()) return fail(ErrBodyClosed);
      if (auto err = ctx_.err()) return fail(*err);
      if (finished_) return ok();
      pump();
      if (ready() || finished_) continue;
      if (closed_.load() || ctx_.isDone()) continue;
      // Nothing needs a periodic look: the context's end and close() wake the wait, and
      // libcurl shortens it to its own next timer. An open events stream is idle for
      // minutes, and a one-second wait woke its thread every second for nothing.
      curl_multi_poll(slot_.multi, nullptr, 0, kIdleWaitMs, nullptr);
    }
  }

  void pump() {
    tlsPinError.clear();
    int running = 0;
    curl_multi_perform(slot_.multi, &running);
    if (!tlsPinError.empty()) pinError_ = std::exchange(tlsPinError, std::string());
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot_.multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == slot_.easy) {
        finished_ = true;
        result_ = m->data.result;
      }
    }
  }

  void wake() EXCLUDES(wakeMu_) {
    MutexLock lk(wakeMu_);
    if (alive_ && slot_.multi != nullptr) curl_multi_wakeup(slot_.multi);
  }

  Error transferError() const {
    if (!pinError_.empty()) return Error(pinError_);
    if (dialError_ && (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_OPERATION_TIMEDOUT)) return *dialError_;
    if (errbuf_[0] != '\0') return Error(errbuf_);
    return Error(curl_easy_strerror(result_));
  }

  Status targetFromURL() {
    CURLU* u = curl_url();
    std::string err;
    auto part = [&](CURLUPart p, CURLUcode& rc) {
      char* out = nullptr;
      rc = curl_url_get(u, p, &out, CURLU_DEFAULT_PORT);
      std::string s = out ? out : "";
      curl_free(out);
      return s;
    };
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url_.c_str(), 0);
    if (rc == CURLUE_OK) host_ = part(CURLUPART_HOST, rc);
    if (rc == CURLUE_OK) port_ = part(CURLUPART_PORT, rc);
    if (rc != CURLUE_OK) err = curl_url_strerror(rc);
    curl_url_cleanup(u);
    if (!err.empty()) return failf("parse {}: {}", text::quote(url_), err);
    if (host_.size() > 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
    hostIsIP_ = platform::parseIP(host_).has_value();
    return ok();
  }

  static CURLcode onSSLContext(CURL*, void* sslctx, void* arg) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    auto* core = static_cast<Transport::Core*>(arg);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The pin check runs in the handshake only; a renegotiation must not bring in a new chain.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    if (!core->pins.empty()) SSL_CTX_set_cert_verify_callback(ctx, &verifyChainWithPins, &core->pins);
    return CURLE_OK;
  }

  static curl_socket_t onOpenSocket(void* arg, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(arg);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto target = platform::sockaddrIPPort(&addr->addr, addr->addrlen);
    const bool toTarget =
        target && (target->first == kDialPlaceholderIP ||
                   (t->hostIsIP_ && platform::parseIP(target->first)->canonical ==
                                        platform::parseIP(t->host_)->canonical &&
                    std::to_string(target->second) == t->port_));
    if (!toTarget) {
      // A proxy that libcurl found in the environment: it connects to that one itself.
      auto fd = platform::openStreamSocket(addr->family, addr->socktype, addr->protocol);
      return fd == platform::kInvalidSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(fd);
    }
    auto conn = t->dial_(t->ctx_, "tcp", platform::joinHostPort(t->host_, t->port_));
    if (!conn) {
      t->dialError_ = conn.error();
      return CURL_SOCKET_BAD;
    }
    t->core_->dials.fetch_add(1);
    auto fd = static_cast<curl_socket_t>(conn->release());
    t->connected_.insert(fd);
    return fd;
  }

  static int onSockOpt(void* arg, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<Transfer*>(arg);
    return t->connected_.count(fd) != 0 ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (after 1xx or a proxy's): start over.
      t->headers_ = Headers();
      auto sp = line.find(' ');
      t->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (t->status_ >= 200) t->headersDone_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers_.add(text::trimSpace(line.substr(0, colon)), text::trimSpace(line.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    if (t->pos_ > 0 && t->pos_ >= t->buf_.size() / 2) {
      t->buf_.erase(0, t->pos_);
      t->pos_ = 0;
    }
    t->buf_.append(data, size * n);
    return size * n;
  }

  std::shared_ptr<Transport::Core> core_;
  Context ctx_;
  CancelFunc cancel_;
  DialFunc dial_;
  Slot slot_;
  bool added_ = false;

  std::string method_, url_, host_, port_;
  bool hostIsIP_ = false;
  std::string reqBody_;
  std::string caPEM_;
  curl_slist* headerList_ = nullptr;
  curl_slist* resolveList_ = nullptr;
  std::set<curl_socket_t> connected_;
  char errbuf_[CURL_ERROR_SIZE];

  int status_ = 0;
  Headers headers_;
  bool headersDone_ = false;
  std::string buf_;
  size_t pos_ = 0;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> dialError_;
  std::string pinError_;

  std::atomic<bool> closed_{false};
  Mutex wakeMu_;
  bool alive_ GUARDED_BY(wakeMu_) = true;
  std::optional<StopCallback> stopCb_;
};

}  // namespace

std::string defaultRootCAsPEM() { return {}; }

Result<platform::TcpConn> dialTCP(const Context& ctx, const std::string& addr, Duration timeout) {
  auto hp = platform::splitHostPort(addr);
  if (!hp) return fail(Error(fmt::format("dial tcp {}: {}", addr, hp.error().message()), hp.error()));
  const auto& [host, portText] = *hp;
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || (port = port * 10 + (c - '0')) > 65535) return failf("dial tcp {}: unknown port", addr);
  }
  if (portText.empty()) return failf("dial tcp {}: unknown port", addr);

  std::vector<std::string> ips;
  if (auto ip = platform::parseIP(host)) {
    ips.push_back(host);
  } else {
    auto looked = lookupHostHook(ctx, host);
    if (!looked) return fail(Error(fmt::format("dial tcp: {}", looked.error().message()), looked.error()));
    ips = std::move(*looked);
  }
  auto [dctx, cancel] = withTimeout(ctx, timeout);
  CancelGuard guard(cancel);
  std::optional<Error> first;
  for (const auto& ip : ips) {
    auto conn = platform::connectTCP(dctx, ip, static_cast<uint16_t>(port), timeout);
    if (conn) return conn;
    if (!first) first = conn.error();
    if (dctx.isDone()) break;
  }
  return fail(first ? *first : Error(fmt::format("dial tcp {}: no addresses", addr)));
}

DialFunc baseDialer(Duration connectTimeout) {
  return [connectTimeout](const Context& ctx, const std::string&, const std::string& addr) {
    return dialTCP(ctx, addr, connectTimeout);
  };
}

Transport::Transport() : Transport(std::vector<PinHash>{}) {}

Transport::Transport(std::vector<PinHash> pins) : core_(std::make_shared<Core>()) {
  globalInit();
  core_->pins = std::move(pins);
  MutexLock lk(core_->mu);
  core_->dial = baseDialer();
}

Transport::~Transport() = default;

DialFunc Transport::dialContext() const {
  MutexLock lk(core_->mu);
  return core_->dial;
}

void Transport::setDialContext(DialFunc dial) {
  MutexLock lk(core_->mu);
  core_->dial = std::move(dial);
}

void Transport::closeIdleConnections() { core_->closeIdle(); }

const std::vector<PinHash>& Transport::pins() const { return core_->pins; }

size_t Transport::dialCount() const { return core_->dials.load(); }

Result<StreamResponse> Transport::start(const Context& ctx, const Request& req, Duration timeout) {
  Context tctx = ctx;
  CancelFunc cancel;
  if (timeout > Duration::zero()) std::tie(tctx, cancel) = withTimeout(ctx, timeout);
  auto t = std::make_unique<Transfer>(core_, tctx, std::move(cancel), dialContext());
  auto wrapURL = [&](const Error& e) {
    return Error(fmt::format("{} {}: {}", goMethod(req.method), text::quote(req.url), e.message()), e);
  };
  if (auto st = t->setup(req); !st) return fail(wrapURL(st.error()));
  if (auto st = t->awaitHeaders(); !st) return fail(wrapURL(st.error()));
  StreamResponse out;
  out.status = t->status();
  out.headers = t->takeHeaders();
  out.body = std::move(t);
  return out;
}

Result<std::shared_ptr<Transport>> NewPinnedHTTPTransport(const std::vector<std::string>& pins, bool requirePins,
                                                          const log::LoggerPtr& logger) {
  auto parsed = parsePins(pins);
  if (!parsed) return fail(parsed.error());
  if (parsed->empty()) {
    if (requirePins) return fail("tls pins required by managed security baseline");
    if (logger) logger->warn("TLS pinning disabled; configure security.tls_pins to enable certificate pin validation");
  }
  return std::make_shared<Transport>(std::move(*parsed));
}

Result<HTTPClient> NewPinnedHTTPClient(const std::vector<std::string>& pins, bool requirePins, Duration timeout,
                                       const log::LoggerPtr& logger) {
  auto t = NewPinnedHTTPTransport(pins, requirePins, logger);
  if (!t) return fail(t.error());
  return HTTPClient(std::move(*t), timeout);
}

}  // namespace torvane::security
