// The control plane's events stream (server-sent events at /v1/agent/events): the line
// parser, the idle guard around the response body, and the reconnect policy that
// Client::SubscribeEvents runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api/client.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/mutex.hpp"
#include "internal/security/http.hpp"

namespace torvane::api {

inline constexpr Duration sseReadDeadline = std::chrono::seconds(90);
inline constexpr size_t kSSEMaxLine = 65536;  // a line with its line end
inline constexpr size_t kEventsQueueCapacity = 8;
inline constexpr Duration kSSEInitialBackoff = std::chrono::seconds(1);
inline constexpr Duration kSSEMaxBackoff = std::chrono::seconds(30);
// A connection that lived longer than this restarts the backoff sequence.
inline constexpr Duration kSSEStableConnection = std::chrono::seconds(30);

// Turns the stream's lines into events. Only "event:" and "data:" lines count; a later
// "data:" line of the same event replaces the earlier one.
class sseParser {
 public:
  // The event completed by this line (an empty line after a name or data), if any.
  std::optional<Event> line(std::string_view line);

 private:
  std::string name_;
  std::string data_;
};

// The idle guard: closes the body when no byte has arrived for `deadline`, which makes a
// pending read fail.
class deadlineReader final : public security::Body {
 public:
  deadlineReader(std::unique_ptr<security::Body> rc, Duration deadline, Clock& clock);
  ~deadlineReader() override;

  Result<size_t> read(char* buf, size_t n) override EXCLUDES(mu_);
  // Stops the watcher and closes the body unless the watcher already did.
  Status close() override EXCLUDES(mu_);

 private:
  void watch() EXCLUDES(mu_);

  std::unique_ptr<security::Body> rc_;
  Duration deadline_;
  Timer timer_;
  Chan<std::monostate> done_{0};
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

std::unique_ptr<deadlineReader> newDeadlineReader(std::unique_ptr<security::Body> body, Duration deadline,
                                                  Clock& clock = systemClock());

// The jitter added to a reconnect delay: uniform in [0, max).
Duration sseJitter(Duration max);

}  // namespace torvane::api
