// The agent's HTTP client: one request in, one answer out, over a Transport (pinned TLS, the
// control-plane dialer, pooled connections). Do() reads a capped body into memory; Stream()
// hands the body over to be read piece by piece (the events stream).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace torvane::security {

class Transport;

struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // Replaces every header of that name (names compare without regard to case).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // The first value of that name, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  void remove(std::string_view name);
  const std::vector<Header>& all() const { return list_; }

 private:
  std::vector<Header> list_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body to send; none means no body (a POST without body sends Content-Length: 0).
  std::optional<std::string> body;
};

// Builds a request after checking the URL (an absolute http or https URL); the error reads
// like Go's: parse "<url>": <reason>.
Result<Request> NewRequest(std::string_view method, std::string_view url, std::optional<std::string> body = std::nullopt);

// A response body being received. read() and close() may be called from different threads:
// close() makes a pending read() return an error at once.
class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Ends the transfer; later reads fail. Safe to call more than once.
  virtual Status close() = 0;
};

// A read on a body that was closed (by the reader itself or by a watchdog).
inline const Error ErrBodyClosed{"http: read on closed response body"};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // at most the cap given to Do()
  // A failure while reading the body; what arrived before it is in `body`.
  std::optional<Error> bodyError;
};

struct StreamResponse {
  int status = 0;
  Headers headers;
  std::unique_ptr<Body> body;
};

class HTTPClient {
 public:
  HTTPClient() = default;
  // timeout bounds the whole request, body included; zero means only the context does.
  HTTPClient(std::shared_ptr<Transport> transport, Duration timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  // Sends req and reads at most maxBody bytes of the answer; the rest is not read. Fails
  // only when no answer arrived, with Go's wording: Get "<url>": <reason>.
  Result<Response> Do(const Context& ctx, const Request& req, size_t maxBody) const;
  // Sends req and returns once the answer's status and headers are in.
  Result<StreamResponse> Stream(const Context& ctx, const Request& req) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  Duration timeout() const { return timeout_; }
  bool valid() const { return transport_ != nullptr; }

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_{0};
};

// Reads a body line by line: a line ends at "\n" and a "\r" before it is dropped. A line
// together with its line end must fit in maxLine bytes.
class LineReader {
 public:
  LineReader(Body& body, size_t maxLine) : body_(body), max_(maxLine) {}
  // The next line; nullopt at the end of the body (a last line without "\n" is returned
  // first). Errors: the body's read error, or "line exceeds <max> bytes".
  Result<std::optional<std::string>> next();

 private:
  Body& body_;
  size_t max_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// "server returned %d: %s" with the body cut to kErrorBodyLimit bytes, so that a large
// answer never floods an error text, a log line or the status. The error carries `status`
// (Error::httpStatus); `cause`, when given, adds what the caller decoded from the body.
inline constexpr size_t kErrorBodyLimit = 4096;
Error serverReturned(int status, std::string_view body);
Error serverReturned(int status, std::string_view body, const Error& cause);
// The body as it may appear in an error text: whole when short, else its first
// kErrorBodyLimit bytes (never splitting a UTF-8 sequence) and a note of the full size.
std::string bodyForError(std::string_view body);

}  // namespace torvane::security
