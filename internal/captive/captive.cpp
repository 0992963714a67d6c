#include "internal/captive/captive.hpp"

#include <curl/curl.h>

#include <atomic>

#include "internal/base/text.hpp"

namespace torvane::captive {

namespace {

struct Transfer {
  const Context* ctx;
  std::string body;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  const size_t room = maxProbeBody - std::min(maxProbeBody, t->body.size());
  t->body.append(data, std::min(len, room));
  // Past the cap the transfer stops; what was read stands.
  return len <= room ? len : 0;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userp)->ctx->isDone() ? 1 : 0;
}

bool isPortalStatus(long s) { return s == 200 || s == 301 || s == 302 || s == 307; }

std::atomic<bool> plainHTTPNoted{false};

}  // namespace

Result<probeAnswer> getProbe(const Context& ctx, const std::string& url, Duration timeout) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("curl_easy_init failed");
  Transfer t{&ctx, {}};
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::system_clock::now()).count();
    ms = std::min<long>(ms, std::max<long>(1, static_cast<long>(left)));
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // A body cut at the cap (or a read failing part way) keeps the answer that came.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status != 0)) {
    if (auto e = ctx.err()) return fail(*e);
    return fail(Error(std::string("GET ") + url + ": " + curl_easy_strerror(rc)));
  }
  return probeAnswer{status, std::move(t.body)};
}

probeClass classifyProbe(const probeURL& probe, long status, const std::string& body) {
  if (!probe.Expected.empty()) {
    if (status == 200 && text::trimSpace(body) == probe.Expected) return {false, true};
  } else if (status == 204) {
    return {false, true};
  }
  if (isPortalStatus(status)) return {true, true};
  return {false, false};
}

bool Detect(const Context& ctx, const log::LoggerPtr& logger) {
  if (logger && !plainHTTPNoted.exchange(true)) {
    logger->warn("captive portal probes use plain HTTP, so any network on the path can answer them");
  }
  for (const auto& probe : probeURLs) {
    if (ctx.isDone()) break;
    auto answer = getProbeFn(ctx, probe.URL, probeTimeout);
    if (!answer) continue;
    const auto c = classifyProbe(probe, answer->status, answer->body);
    if (c.decisive) return c.portal;
  }
  return false;
}

}  // namespace torvane::captive
