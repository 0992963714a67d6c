// The anchor of the connected agent's memory: a program that links what any C++ client of the
// control plane needs for HTTPS on this machine (the C++ runtime, OpenSSL, libcurl and the
// libraries libcurl brings), makes one request over a new TLS connection, and then stays,
// its connection kept, so that its resident memory can be read beside the agent's.
//   connect_anchor URL CA_FILE   prints "fetched STATUS" once answered, then sleeps until it
//                                is terminated (at most ten minutes)
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kMaxSeconds = 600;

size_t collect(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: connect_anchor URL CA_FILE\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, argv[1]);
  curl_easy_setopt(e, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) {
    std::fprintf(stderr, "connect_anchor: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  std::printf("fetched %ld\n", status);
  std::fflush(stdout);
  // The handle and its connection stay, as the agent keeps its own between heartbeats.
  for (int i = 0; i < kMaxSeconds; ++i) ::sleep(1);
  return 0;
}
