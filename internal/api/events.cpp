#include "internal/api/events.hpp"

#include <chrono>
#include <random>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"

namespace torvane::api {

std::optional<Event> sseParser::line(std::string_view line) {
  if (line.empty()) {
    if (name_.empty() && data_.empty()) return std::nullopt;
    Event ev{name_.empty() ? std::string("message") : std::move(name_), std::move(data_)};
    name_.clear();
    data_.clear();
    return ev;
  }
  if (line.starts_with(":")) return std::nullopt;
  if (line.starts_with("event:")) {
    name_ = std::string(text::trimSpace(line.substr(6)));
  } else if (line.starts_with("data:")) {
    data_ = std::string(text::trimSpace(line.substr(5)));
  }
  return std::nullopt;
}

deadlineReader::deadlineReader(std::unique_ptr<security::Body> rc, Duration deadline, Clock& clock)
    : rc_(std::move(rc)), deadline_(deadline), timer_(clock.newTimer(deadline)) {
  watcher_ = std::thread([this] { watch(); });
}

deadlineReader::~deadlineReader() {
  // A destructor has no one to report a failed close to.
  (void)close();
  if (watcher_.joinable()) watcher_.join();
}

void deadlineReader::watch() {
  bool fired = false;
  Select sel;
  sel.recv<TimePoint>(timer_.c(), [&](std::optional<TimePoint>) { fired = true; });
  sel.recv<std::monostate>(done_, [](std::optional<std::monostate>) {});
  // Either source ending the wait is what matters; a closed channel ends it too.
  (void)sel.wait();
  if (!fired) return;
  MutexLock lk(mu_);
  if (!closed_) {
    closed_ = true;
    (void)rc_->close();
  }
}

Result<size_t> deadlineReader::read(char* buf, size_t n) {
  auto got = rc_->read(buf, n);
  if (got && *got > 0) {
    MutexLock lk(mu_);
    if (!closed_) timer_.reset(deadline_);
  }
  return got;
}

Status deadlineReader::close() {
  MutexLock lk(mu_);
  timer_.stop();
  done_.close();
  if (closed_) return ok();
  closed_ = true;
  return rc_->close();
}

std::unique_ptr<deadlineReader> newDeadlineReader(std::unique_ptr<security::Body> body, Duration deadline,
                                                  Clock& clock) {
  return std::make_unique<deadlineReader>(std::move(body), deadline, clock);
}

Duration sseJitter(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, max.count() - 1);
  return Duration(dist(rng));
}

Status Client::streamSSE(const Context& ctx, const Chan<Event>& events, const log::LoggerPtr& logger) {
  // No whole-request time-out: only the context and the idle guard end the stream.
  security::HTTPClient hc(httpClient_.transport(), Duration::zero());
  const std::string endpoint = baseURL_ + "/v1/agent/events";
  auto req = security::NewRequest("GET", endpoint);
  if (!req) return fail(wrap("create request", req.error()));
  req->headers.set("Accept", "text/event-stream");
  req->headers.set("Cache-Control", "no-cache");
  authorize(*req);

  logger->debug("SSE stream connecting", {{"endpoint", endpoint}});
  const auto start = std::chrono::steady_clock::now();
  auto resp = hc.Stream(ctx, *req);
  const Duration elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  if (!resp) {
    logger->warn("SSE stream connect failed", {{"error", resp.error()}, {"elapsed", elapsed}});
    return fail(wrap("connect", resp.error()));
  }
  if (resp->status != 200) {
    // The status is the failure; the body is dropped unread.
    (void)resp->body->close();
    if (resp->status == 401) return fail(Error("unauthorized (token may have expired)", HTTPStatus{401}));
    return fail(Error(fmt::format("unexpected status {}", resp->status), HTTPStatus{resp->status}));
  }
  logger->info("SSE stream connected", {{"dial_elapsed", elapsed}});

  auto body = newDeadlineReader(std::move(resp->body), sseReadDeadline, clock());
  security::LineReader lines(*body, kSSEMaxLine);
  sseParser parser;
  for (;;) {
    auto line = lines.next();
    if (!line) {
      // The stream ends with the read's error; closing the body cannot add to it.
      (void)body->close();
      return fail(wrap("read stream", line.error()));
    }
    if (!*line) {
      (void)body->close();
      return fail("stream closed by server");
    }
    if (auto ev = parser.line(**line)) {
      if (auto st = events.send(ctx, std::move(*ev)); !st) {
        (void)body->close();
        return st;
      }
    }
  }
}

Chan<Event> Client::SubscribeEvents(const Context& ctx, log::LoggerPtr logger) {
  if (!logger) logger = logger_;
  Chan<Event> events(kEventsQueueCapacity);
  // Closing the queue is the last thing the reader does, so a caller that waited for the
  // close may drop everything it lent to the client.
  readers_.go([this, ctx, events, logger] { readEvents(ctx, events, logger); });
  return events;
}

void Client::readEvents(const Context& ctx, Chan<Event> events, const log::LoggerPtr& logger) {
  Clock& clock = *clock_;
  Duration backoff = kSSEInitialBackoff;
  for (;;) {
    auto [streamCtx, cancel] = withCancel(ctx);
    Chan<Status> streamDone(1);
    const TimePoint started = clock.now();
    std::thread stream([&, streamCtx = streamCtx] {
      (void)streamDone.trySend(streamSSE(streamCtx, events, logger));
    });

    bool ended = false, reset = false;
    std::optional<Status> result;
    Select sel;
    sel.done(ctx, [&] { ended = true; });
    sel.done(readersEnd_, [&] { ended = true; });
    sel.recv<std::monostate>(resetSSE_, [&](std::optional<std::monostate>) { reset = true; });
    sel.recv<Status>(streamDone, [&](std::optional<Status> st) { result = std::move(st); });
    (void)sel.wait();

    cancel();
    stream.join();
    if (ended) break;
    if (reset) {
      logger->info("SSE reconnecting immediately due to network change");
      backoff = kSSEInitialBackoff;
    } else {
      if (ctx.isDone()) break;
      if (clock.since(started) > kSSEStableConnection) backoff = kSSEInitialBackoff;
      Error err = result && !*result ? result->error() : Error("stream ended");
      logger->warn("SSE stream disconnected", {{"error", err}, {"reconnect_in", backoff}});
    }
    // A signal that came while the connection was being torn down is served by this
    // reconnection.
    (void)resetSSE_.tryRecv();
    if (reset) continue;

    const Duration jitter = jitter_ ? jitter_(backoff / 2) : sseJitter(backoff / 2);
    Timer wait = clock.newTimer(backoff + jitter);
    bool fired = false, resetInWait = false;
    Select w;
    w.recv<TimePoint>(wait.c(), [&](std::optional<TimePoint>) { fired = true; });
    w.recv<std::monostate>(resetSSE_, [&](std::optional<std::monostate>) { resetInWait = true; });
    w.done(ctx, [&] { ended = true; });
    w.done(readersEnd_, [&] { ended = true; });
    (void)w.wait();
    wait.stop();
    if (ended) break;
    if (resetInWait) {
      logger->info("SSE reconnecting immediately due to network change");
      backoff = kSSEInitialBackoff;
      continue;
    }
    backoff = std::min(backoff * 2, kSSEMaxBackoff);
  }
  events.close();
}

}  // namespace torvane::api
