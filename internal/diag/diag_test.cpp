#include "internal/diag/diag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace torvane::diag {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A source whose every call answers from its fields, or fails with `failure` when set.
struct FakeSource final : Source {
  std::optional<Error> failure;
  std::vector<std::string> lines{"first", "second"};
  std::vector<std::string> calls;
  int64_t askedTail = 0;

  template <class T>
  Result<T> answer(std::string_view name, T v) {
    calls.emplace_back(name);
    if (failure) return std::unexpected<Error>(*failure);
    return v;
  }
  Result<std::vector<std::string>> GetLogs(const Context&, int64_t tail) override {
    askedTail = tail;
    return answer("GetLogs", lines);
  }
  Result<ipc::SettingsResult> GetSettings(const Context&) override { return answer("GetSettings", ipc::SettingsResult{}); }
  Result<ipc::StatusResult> GetStatus(const Context&) override {
    ipc::StatusResult st;
    st.ConnectionState = "connected";
    return answer("GetStatus", st);
  }
  Result<ipc::LoginStatusResult> LoginStatus(const Context&) override {
    return answer("LoginStatus", ipc::LoginStatusResult{});
  }
  Result<ipc::FarwayStatusResult> FarwayStatus(const Context&) override {
    return answer("FarwayStatus", ipc::FarwayStatusResult{});
  }
};

// An even second: zip keeps modification times in two-second steps.
TimePoint fixedNow() { return text::parseRFC3339("2026-03-01T12:00:04Z").value(); }

struct Entry {
  std::string name;
  std::string body;
  zip_uint16_t method = 0;
  time_t mtime = 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
};

std::vector<Entry> readZip(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "zip_open error " << err;
  if (z == nullptr) return {};
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    EXPECT_EQ(zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &e.opsys, &e.attributes), 0);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(f, e.body.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(e);
  }
  zip_discard(z);
  return out;
}

std::string writeToFile(const files::TempDir& dir, const Bundle& b, const std::vector<std::string>& logs,
                        const std::string& snapshot) {
  const std::string path = dir.file("out.zip");
  std::string bytes;
  EXPECT_TRUE(WriteZip([&](std::string_view d) { bytes.append(d); return ok(); }, b, logs, snapshot));
  EXPECT_TRUE(files::writeAtomic(path, bytes));
  return path;
}

class CollectTest : public ::testing::Test {
 protected:
  ScopedOverride<Result<std::string>()> host_{hostnameHook, [] { return Result<std::string>("box"); }};
  FakeClock clock_{fixedNow()};
};

TEST_F(CollectTest, NoSourceIsTheOnlyError) {
  auto c = Collect(Context::background(), nullptr, 10);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "diag: nil source");
}

TEST_F(CollectTest, AStoppedAgentLeavesFixedFieldsAndFiveErrorsInCallOrder) {
  FakeSource src;
  src.failure = Error("dial unix /run/torvane/agent.sock: connect: no such file or directory");
  auto c = Collect(Context::background(), &src, 0, clock_);
  ASSERT_TRUE(c);
  EXPECT_THAT(src.calls, ElementsAre("GetStatus", "LoginStatus", "GetSettings", "FarwayStatus", "GetLogs"));
  const auto j = toJson(c->bundle);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("generated_at", "app_version", "commit", "build_date", "platform", "hostname",
                                "log_line_count", "errors"));
  EXPECT_EQ(j["generated_at"], "2026-03-01T12:00:04Z");
  EXPECT_EQ(j["log_line_count"], 0);
  const std::string cause = src.failure->message();
  EXPECT_THAT(c->bundle.Errors, ElementsAre("status: " + cause, "login: " + cause, "settings: " + cause,
                                            "farway: " + cause, "logs: " + cause));

  files::TempDir dir;
  auto entries = readZip(writeToFile(dir, c->bundle, c->logs, ""));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "agent.log");
  EXPECT_EQ(entries[1].body, "");
}

TEST_F(CollectTest, TailOfZeroOrLessAsksForTheDefault) {
  for (auto [given, asked] : std::vector<std::pair<int64_t, int64_t>>{{0, 5000}, {-1, 5000}, {7, 7}}) {
    FakeSource src;
    ASSERT_TRUE(Collect(Context::background(), &src, given, clock_));
    EXPECT_EQ(src.askedTail, asked) << given;
  }
}

TEST_F(CollectTest, AnswersAreKeptAndCounted) {
  FakeSource src;
  auto c = Collect(Context::background(), &src, 100, clock_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->bundle.Errors.empty());
  EXPECT_EQ(c->bundle.LogLineCount, 2);
  const auto j = toJson(c->bundle);
  EXPECT_EQ(j["status"]["connection_state"], "connected");
  EXPECT_TRUE(j.contains("login") && j.contains("settings") && j.contains("farway"));
  EXPECT_FALSE(j.contains("errors"));
}

TEST(Hostname, Sanitised) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"office pc", "office_pc"},
      {"caf\xc3\xa9-01", "caf_-01"},       // one underscore for a two-byte letter
      {"a\xff\xfe" "b", "a__b"},            // each byte of a broken sequence counts once
      {"host.example.com", "host.example.com"},
      {"..._box_...", "box"},
      {"-edge-", "-edge-"},
      {"_.-x-._", "-x-"},
      {"", ""},
      {"\xe2\x82\xac \xe2\x82\xac", ""},    // nothing left but underscores
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeHostname(in), want) << in;
}

TEST(FileNameTest, HostAndLocalTime) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(FileName("office pc", t), "torvane-diagnostics-office_pc-20260301-090507.zip");
  EXPECT_EQ(FileName("", t), "torvane-diagnostics-20260301-090507.zip");
  EXPECT_EQ(FileName("\xc3\xa9", t), "torvane-diagnostics-20260301-090507.zip");
}

TEST(WriteZipTest, EntriesInOrderDeflatedWithTheBundleTime) {
  Bundle b;
  b.GeneratedAt = fixedNow();
  b.AppVersion = "1.2.3";
  files::TempDir dir;
  const std::string path = writeToFile(dir, b, {"a", "b"}, "== Interfaces ==\n");
#ifndef _WIN32  // another reader's verdict, where Info-ZIP's is at hand
  auto r = process::run(Context::background(), "unzip", {"-t", path});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success()) << r->out;
#endif

  auto entries = readZip(path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "diagnostics.json");
  EXPECT_EQ(entries[1].name, "agent.log");
  EXPECT_EQ(entries[2].name, "network.txt");
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.mtime, std::chrono::system_clock::to_time_t(fixedNow())) << e.name;
    // Extracted copies of the agent's state and log are for their owner only.
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    EXPECT_EQ(e.attributes >> 16, 0100600u) << e.name;
  }
  EXPECT_EQ(entries[0].body, json::marshalIndent(toJson(b), "", "  "));
  EXPECT_NE(entries[0].body.back(), '\n');
  EXPECT_THAT(entries[0].body, HasSubstr("\n  \"app_version\": \"1.2.3\""));
  EXPECT_EQ(entries[1].body, "a\nb\n");
  EXPECT_EQ(entries[2].body, "== Interfaces ==\n");
}

TEST(WriteZipTest, OneEmptyLineGivesAnEmptyLog) {
  Bundle b;
  b.GeneratedAt = fixedNow();
  files::TempDir dir;
  auto entries = readZip(writeToFile(dir, b, {""}, ""));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].body, "");
}

TEST(WriteZipTest, AWriterFailureEndsIt) {
  Bundle b;
  int calls = 0;
  auto st = WriteZip([&](std::string_view) { ++calls; return fail("disk full"); }, b, {"x"}, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace torvane::diag
