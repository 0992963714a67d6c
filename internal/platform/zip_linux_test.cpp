#include "internal/platform/zip.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>

namespace torvane::platform {
namespace {

TEST(Zip, OpensOnFirstUse) { EXPECT_EQ(loadZip(), ""); }

// An archive written through the forwarders and read back as bytes: the calls reach the
// library with their arguments and their answers come back unchanged.
TEST(Zip, ForwardsAWholeArchive) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
  ASSERT_NE(mem, nullptr) << zip_error_strerror(&err);
  zip_t* z = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << zip_error_strerror(&err);
  zip_error_fini(&err);
  zip_source_keep(mem);
  const std::string body = "hello";
  zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
  ASSERT_NE(src, nullptr) << zip_strerror(z);
  const zip_int64_t idx = zip_file_add(z, "a.txt", src, ZIP_FL_ENC_UTF_8);
  ASSERT_EQ(idx, 0) << zip_strerror(z);
  EXPECT_EQ(zip_set_file_compression(z, 0, ZIP_CM_STORE, 0), 0);
  EXPECT_EQ(zip_file_set_mtime(z, 0, 0, 0), 0);
  EXPECT_EQ(zip_file_set_external_attributes(z, 0, 0, ZIP_OPSYS_UNIX, 0100600u << 16), 0);
  EXPECT_EQ(zip_file_add(z, "a.txt", src, 0), -1) << "a second entry of one name";
  EXPECT_STRNE(zip_strerror(z), "");
  ASSERT_EQ(zip_close(z), 0);

  ASSERT_EQ(zip_source_open(mem), 0) << zip_error_strerror(zip_source_error(mem));
  std::string archive(4096, '\0');
  const zip_int64_t n = zip_source_read(mem, archive.data(), archive.size());
  ASSERT_GT(n, 0);
  archive.resize(static_cast<size_t>(n));
  EXPECT_EQ(zip_source_close(mem), 0);
  zip_source_free(mem);
  EXPECT_EQ(archive.substr(0, 4), std::string("PK\3\4"));
  EXPECT_NE(archive.find(body), std::string::npos) << "a stored entry holds its body as it is";
}

}  // namespace
}  // namespace torvane::platform
