#include "internal/platform/curl.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/files.hpp"

namespace torvane::platform {
namespace {

size_t collect(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

TEST(Curl, OpensOnFirstUse) { EXPECT_EQ(loadCurl(), ""); }

// Each kind of option value (a long, a pointer, a function, a 64-bit offset) and the
// information read back reach the library unchanged: a transfer of a local file, resumed at
// an offset given either way.
TEST(Curl, ForwardsEachKindOfValue) {
  files::TempDir dir("curl");
  const std::string path = dir.path() + "/body";
  ASSERT_TRUE(files::writeAtomic(path, "0123456789"));
  struct row {
    const char* name;
    bool asOffset;
    long from;
    std::string want;
  };
  const std::vector<row> rows = {
      {"whole file", false, 0, "0123456789"},
      {"resumed, a long", false, 3, "3456789"},
      {"resumed, an offset", true, 7, "789"},
  };
  for (const auto& r : rows) {
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr) << r.name;
    std::string got;
    const std::string url = "file://" + path;
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK) << r.name;
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "file"), CURLE_OK) << r.name;
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK) << r.name;
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &got), CURLE_OK) << r.name;
    if (r.asOffset) {
      EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(r.from)), CURLE_OK);
    } else {
      EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM, r.from), CURLE_OK);
    }
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << r.name;
    EXPECT_EQ(got, r.want) << r.name;
    curl_off_t size = -1;
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK) << r.name;
    EXPECT_EQ(size, static_cast<curl_off_t>(r.want.size())) << r.name;
    curl_easy_cleanup(h);
  }
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

TEST(Curl, ForwardsTheURLParser) {
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(curl_url_set(u, CURLUPART_URL, "https://cp.example:8443/v1/agent", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "cp.example");
  curl_free(host);
  curl_url_cleanup(u);
  CURLU* bad = curl_url();
  ASSERT_NE(bad, nullptr);
  const CURLUcode rc = curl_url_set(bad, CURLUPART_URL, "https://[::1/", 0);
  EXPECT_NE(rc, CURLUE_OK);
  EXPECT_STRNE(curl_url_strerror(rc), "");
  curl_url_cleanup(bad);
}

}  // namespace
}  // namespace torvane::platform
