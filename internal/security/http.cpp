#include "internal/security/http.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/security/transport.hpp"

namespace torvane::security {
namespace {

bool sameName(std::string_view a, std::string_view b) { return text::toLower(a) == text::toLower(b); }

}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { list_.push_back({std::string(name), std::string(value)}); }

std::string Headers::get(std::string_view name) const {
  for (const auto& h : list_) {
    if (sameName(h.name, name)) return h.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(), [&](const Header& h) { return sameName(h.name, name); });
}

void Headers::remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return sameName(h.name, name); });
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::optional<std::string> body) {
  std::string u(url);
  CURLU* h = curl_url();
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, u.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return failf("parse {}: {}", text::quote(u), curl_url_strerror(rc));
  if (scheme != "http" && scheme != "https") return failf("parse {}: unsupported protocol scheme {}", text::quote(u), text::quote(scheme));
  if (method.empty()) return failf("net/http: invalid method {}", text::quote(method));
  Request r;
  r.method = std::string(method);
  r.url = std::move(u);
  r.body = std::move(body);
  return r;
}

Result<Response> HTTPClient::Do(const Context& ctx, const Request& req, size_t maxBody) const {
  if (!transport_) return fail("http: nil transport");
  auto s = transport_->start(ctx, req, timeout_);
  if (!s) return fail(s.error());
  Response r;
  r.status = s->status;
  r.headers = std::move(s->headers);
  char chunk[16384];
  while (r.body.size() < maxBody) {
    auto n = s->body->read(chunk, std::min(sizeof chunk, maxBody - r.body.size()));
    if (!n) {
      r.bodyError = n.error();
      break;
    }
    if (*n == 0) break;
    r.body.append(chunk, *n);
  }
  // What was read, with any read error, is the answer; the close only releases the connection.
  (void)s->body->close();
  return r;
}

Result<StreamResponse> HTTPClient::Stream(const Context& ctx, const Request& req) const {
  if (!transport_) return fail("http: nil transport");
  return transport_->start(ctx, req, timeout_);
}

Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl + 1 > max_) return failf("line exceeds {} bytes", max_);
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    if (buf_.size() >= max_) return failf("line exceeds {} bytes", max_);
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    char chunk[4096];
    auto n = body_.read(chunk, std::min(sizeof chunk, max_ - buf_.size()));
    if (!n) return fail(n.error());
    if (*n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
}

std::string bodyForError(std::string_view body) {
  if (body.size() <= kErrorBodyLimit) return std::string(body);
  size_t cut = kErrorBodyLimit;
  // Back up over UTF-8 continuation bytes so the text stays valid.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", body.substr(0, cut), body.size());
}

namespace {

std::string serverReturnedText(int status, std::string_view body) {
  return fmt::format("server returned {}: {}", status, bodyForError(body));
}

}  // namespace

Error serverReturned(int status, std::string_view body) {
  return Error(serverReturnedText(status, body), HTTPStatus{status});
}

Error serverReturned(int status, std::string_view body, const Error& cause) {
  return Error(serverReturnedText(status, body), HTTPStatus{status}, cause);
}

}  // namespace torvane::security
