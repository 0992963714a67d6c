// The hosts file is rewritten while other programs read it, and the agent may be killed or
// the power fail in the middle: the file must always hold one whole text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/platform/mountns_testing.hpp"
#include "internal/platform/resolvfile.hpp"

extern char** environ;

namespace torvane::platform::resolvfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Texts that can be checked for wholeness: a head naming the text, a body of known length, a
// tail. A few MiB, as a hosts file of an ad-blocking list is; made once, so that the writer
// spends its time writing.
constexpr int kVersions = 4;

const std::string& version(int n) {
  static std::string made[kVersions];
  std::string& s = made[n % kVersions];
  if (s.empty()) {
    s = "# v" + std::to_string(n % kVersions) + "\n";
    const size_t lines = 60000 + static_cast<size_t>(n % kVersions) * 7001;
    for (size_t i = 0; i < lines; ++i) s += "0.0.0.0 ads" + std::to_string(i) + ".example\n";
    s += "# end " + std::to_string(n % kVersions) + "\n";
  }
  return s;
}

bool isWholeVersion(const std::string& s) {
  if (s.rfind("# v", 0) != 0) return false;
  const int n = std::atoi(s.c_str() + 3);
  return n >= 0 && s == version(n);
}

Status produceVersion(const PieceSink& sink, int n) {
  const std::string& text = version(n);
  for (size_t at = 0; at < text.size(); at += 64 * 1024) {
    if (auto st = sink(std::string_view(text).substr(at, 64 * 1024)); !st) return st;
  }
  return ok();
}

// Rewrites the hosts file without its lines from "# managed" on. What stays is read from the
// file itself while it is rewritten, as the hosts records' removal does.
Status dropManaged(const std::string& hosts) {
  return rewriteFrom(hosts, [&](const PieceSink& sink) -> Status {
    auto kept = readPieces(hosts, [&](std::string_view piece) -> Status {
      const auto cut = piece.find("# managed\n");
      return sink(cut == std::string_view::npos ? piece : piece.substr(0, cut));
    });
    if (!kept) return fail(kept.error());
    return ok();
  });
}

constexpr const char* kRewriterEnv = "TORVANE_TEST_HOSTS_REWRITER";

TEST(ResolvFileRewrite, KilledWriterLeavesTheOldTextOrTheNewWhole) {
  if (const char* target = std::getenv(kRewriterEnv)) {
    // The child: rewrites the file until it is killed.
    for (int n = 0; n < kVersions; ++n) version(n);
    for (int n = 1;; ++n) {
      if (!rewriteFrom(target, [&](const PieceSink& sink) { return produceVersion(sink, n); })) std::_Exit(3);
    }
  }

  files::TempDir dir("resolvfile");
  const std::string hosts = dir.file("hosts");
  for (int n = 0; n < kVersions; ++n) version(n);
  ASSERT_TRUE(files::writeAtomic(hosts, version(0), {.mode = 0644}));

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.push_back(std::string(kRewriterEnv) + "=" + hosts);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "hosts-rewriter", arg1 = "--gtest_filter=ResolvFileRewrite.KilledWriterLeavesTheOldTextOrTheNewWhole";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> pause(0, 40);
  std::string before = version(0);
  int reads = 0;
  for (int round = 0; round < 12; ++round) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Every read while it writes sees one whole text: from the first change it makes (the
    // child takes a while to start) and for a while after.
    std::string bad;
    const auto startLimit = std::chrono::steady_clock::now() + 20s;
    std::optional<std::chrono::steady_clock::time_point> until;
    while (bad.empty() && (until ? std::chrono::steady_clock::now() < *until : true)) {
      auto got = files::readFile(hosts);
      if (!got) {
        bad = "unreadable: " + got.error().message();
      } else if (!isWholeVersion(*got)) {
        bad = "a part of " + std::to_string(got->size()) + " bytes";
      } else if (!until && *got != before) {
        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause(rng));
      }
      if (!until && std::chrono::steady_clock::now() > startLimit) bad = "the rewriter changed nothing in 20s";
      ++reads;
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(bad.empty()) << "read while the rewrite ran, round " << round << ": " << bad;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriter failed on its own: status " << status;

    auto after = files::readFile(hosts);
    ASSERT_TRUE(after) << after.error().message();
    ASSERT_TRUE(isWholeVersion(*after)) << "a part of " << after->size() << " bytes after the kill, round " << round;
    before = *after;
  }
  EXPECT_GT(reads, 0);
  // A kill before the rename leaves the staged copy; the next rewrite takes it away.
  ASSERT_TRUE(rewriteFrom(hosts, [](const PieceSink& sink) { return produceVersion(sink, 1); }));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"hosts"}) << "staged copies left beside the file";
}

// The file keeps what others rely on: its owner and mode, a link to it stays a link, and nothing
// staged is left beside it, whether the rewrite succeeds or its producer fails.
TEST(ResolvFileRewrite, KeepsOwnerModeAndLinkAndLeavesNothingStaged) {
  files::TempDir dir("resolvfile");
  ASSERT_TRUE(files::mkdirAll(dir.file("real")));
  const std::string real = dir.file("real/hosts");
  const std::string link = dir.file("hosts");
  ASSERT_TRUE(files::writeAtomic(real, "127.0.0.1 localhost\n10.0.0.5 app.corp\n", {.mode = 0640}));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
  }
  fs::create_symlink("real/hosts", link);

  const Error stop("stop");
  auto failed = rewriteFrom(link, [&](const PieceSink& sink) -> Status {
    if (auto st = sink("127.0.0.1 localhost\n"); !st) return st;
    return fail(stop);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(stop));
  EXPECT_EQ(files::readFile(real).value_or(""), "127.0.0.1 localhost\n10.0.0.5 app.corp\n");

  ASSERT_TRUE(rewriteFrom(link, [](const PieceSink& sink) { return sink("127.0.0.1 localhost\n"); }));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(files::readFile(link).value_or(""), "127.0.0.1 localhost\n");
  ASSERT_TRUE(rewrite(link, "::1 localhost\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(files::readFile(real).value_or(""), "::1 localhost\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // The link and the folder; the file alone in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("real")), fs::directory_iterator()), 1);
}

// A hosts file bound over from a file on another file system (a tmpfs, as container runtimes
// mount theirs) is written in place, whatever else the layout is: that file system out of
// sight (the rename would meet the binding), the file at the top of it (a copy staged beside
// that folder lies on another file system), or in a folder of it (a rename would work there,
// and leave the binding on the old file, cut off from every later change). Where the file it
// is bound from has been removed, the binding is all that shows the text, and is written. The
// binding shows the new text, stays on its file, and nothing staged stays behind.
TEST(ResolvFileRewrite, AFileBoundOverFromAnotherFileSystemIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  enum class Bound { OutOfSight, TopInSight, FolderInSight, Removed };
  const std::vector<std::pair<Bound, const char*>> layouts = {
      {Bound::OutOfSight, "bound from out of sight"},
      {Bound::TopInSight, "bound from the top of a file system in sight"},
      {Bound::FolderInSight, "bound from a folder of a file system in sight"},
      {Bound::Removed, "bound from a file since removed"},
  };
  for (const auto& [bound, what] : layouts) {
    SCOPED_TRACE(what);
    files::TempDir dir("resolvfile");
    const std::string hosts = dir.file("hosts");
    const std::string top = dir.file("top");
    ASSERT_TRUE(files::writeAtomic(hosts, "127.0.0.1 machine\n", {.mode = 0644}));
    ASSERT_TRUE(files::mkdirAll(top));
    const int rc = testing::runWithPrivateMounts({}, [&]() -> int {
      if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m") != 0) return 1;
      const std::string folder = bound == Bound::FolderInSight ? top + "/etc" : top;
      const std::string source = folder + "/hosts";
      if (!files::mkdirAll(folder)) return 1;
      if (!files::writeAtomic(source, "127.0.0.1 container\n# managed\n10.0.0.5 app.corp\n", {.mode = 0644})) {
        return 1;
      }
      if (::mount(source.c_str(), hosts.c_str(), nullptr, MS_BIND, nullptr) != 0) return 1;
      // The file itself: the binding shows the same file even when the one bound from is
      // replaced.
      struct stat before {};
      if (::stat(hosts.c_str(), &before) != 0) return 1;
      if (bound == Bound::OutOfSight && ::umount2(top.c_str(), MNT_DETACH) != 0) return 1;
      if (bound == Bound::Removed && ::unlink(source.c_str()) != 0) return 1;
      if (auto done = dropManaged(hosts); !done) {
        std::fprintf(stderr, "rewrite: %s\n", done.error().message().c_str());
        return 2;
      }
      struct stat after {};
      if (::stat(hosts.c_str(), &after) != 0 || !(after.st_dev == before.st_dev && after.st_ino == before.st_ino)) {
        return 3;
      }
      const bool inSight = bound == Bound::TopInSight || bound == Bound::FolderInSight;
      if (inSight) {
        struct stat file {};
        if (::stat(source.c_str(), &file) != 0 || !(file.st_dev == after.st_dev && file.st_ino == after.st_ino)) return 3;
      }
      if (files::readFile(hosts).value_or("") != "127.0.0.1 container\n") return 4;
      if (std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()) != 2) return 5;
      if (bound != Bound::OutOfSight &&
          std::distance(fs::directory_iterator(top), fs::directory_iterator()) != (bound == Bound::Removed ? 0 : 1)) {
        return 5;
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << "1: setting up the binding; 2: rewrite failed; 3: the file was replaced, not written; "
                        "4: wrong text; 5: something staged was left";
    EXPECT_EQ(files::readFile(hosts).value_or(""), "127.0.0.1 machine\n") << "the machine's own file was written";
  }
}

// A container with a read-only root and its hosts file bound over it writable: nothing can be
// staged in the folder, so the file is written in place, from a copy that reads it first.
TEST(ResolvFileRewrite, AWritableFileInAReadOnlyFolderIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  files::TempDir dir("resolvfile");
  const std::string etc = dir.file("etc");
  const std::string hidden = dir.file("hidden");
  const std::string hosts = etc + "/hosts";
  ASSERT_TRUE(files::mkdirAll(etc));
  ASSERT_TRUE(files::mkdirAll(hidden));
  const int rc = testing::runWithPrivateMounts({}, [&]() -> int {
    if (::mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=1m") != 0) return 1;
    if (!files::writeAtomic(hosts, "", {.mode = 0644})) return 2;
    if (::mount("tmpfs", hidden.c_str(), "tmpfs", 0, "size=1m") != 0) return 3;
    if (!files::writeAtomic(hidden + "/hosts", "127.0.0.1 container\n# managed\n10.0.0.5 app.corp\n", {.mode = 0644})) {
      return 4;
    }
    if (::mount((hidden + "/hosts").c_str(), hosts.c_str(), nullptr, MS_BIND, nullptr) != 0) return 5;
    if (::umount2(hidden.c_str(), MNT_DETACH) != 0) return 6;
    if (::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 7;
    if (files::writeAtomic(etc + "/probe", "", {.mode = 0644})) return 8;
    auto done = dropManaged(hosts);
    if (!done) {
      std::fprintf(stderr, "rewrite: %s\n", done.error().message().c_str());
      return 9;
    }
    if (files::readFile(hosts).value_or("") != "127.0.0.1 container\n") return 10;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "1-8: setting up the read-only folder; 9: rewrite failed; 10: wrong text";
}

// The resolver file's steps on a file bound over from one at the top of another file system,
// whatever stands there by now: the file bound, a link or another file put in its place, or
// nothing. The previous file is kept beside that file system's folder, as the steering keeps
// it. Once put back, what stands there is what stood there before, and the binding (what the
// namespace reads) shows what it showed before, whether or not it still shows that file.
TEST(ResolvFileSteps, AFileBoundFromTheTopOfAnotherFileSystemIsReplacedAndPutBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  enum class Stands { File, Link, OtherFile, Nothing };
  for (auto [stands, what] : {std::pair{Stands::File, "the file bound"}, std::pair{Stands::Link, "a link"},
                              std::pair{Stands::OtherFile, "another file"}, std::pair{Stands::Nothing, "nothing"}}) {
    SCOPED_TRACE(what);
    files::TempDir dir("resolvfile");
    const std::string conf = dir.file("resolv.conf");
    const std::string top = dir.file("top");
    const std::string previous = dir.file("top.resolv.conf.torvane-previous");
    ASSERT_TRUE(files::writeAtomic(conf, "nameserver 192.0.2.1\n", {.mode = 0644}));
    ASSERT_TRUE(files::mkdirAll(top));
    const int rc = testing::runWithPrivateMounts({}, [&]() -> int {
      const std::string source = top + "/resolv.conf";
      if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m") != 0) return 1;
      if (!files::writeAtomic(source, "nameserver 192.0.2.53\n", {.mode = 0644})) return 1;
      if (!files::writeAtomic(top + "/stub", "nameserver 127.0.0.53\n", {.mode = 0644})) return 1;
      if (::mount(source.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr) != 0) return 1;
      if (stands == Stands::Link) {
        if (::symlink("stub", (top + "/link").c_str()) != 0 || ::rename((top + "/link").c_str(), source.c_str()) != 0) {
          return 1;
        }
      } else if (stands == Stands::OtherFile) {
        if (!files::writeAtomic(source, "nameserver 192.0.2.54\n", {.mode = 0644})) return 1;
      } else if (stands == Stands::Nothing && ::unlink(source.c_str()) != 0) {
        return 1;
      }
      auto report = [](const char* step, const Status& st) {
        if (!st) std::fprintf(stderr, "%s: %s\n", step, st.error().message().c_str());
        return !st;
      };
      if (auto there = present(conf); !there || !*there) return 2;
      if (report("keep", keep(conf, previous))) return 2;
      if (report("replace", replace(conf, "nameserver 127.0.0.1\n"))) return 3;
      if (read(conf).value_or(std::nullopt) != "nameserver 127.0.0.1\n") return 4;
      if (files::readFile(conf).value_or("") != "nameserver 127.0.0.1\n") return 4;
      if (report("restore", restore(conf, previous))) return 5;
      // Where nothing stood, the file that was bound is gone for good: what the namespace
      // read takes its place.
      const std::string back = read(conf).value_or(std::nullopt).value_or("<nothing>");
      const std::string before = stands == Stands::Link        ? "nameserver 127.0.0.53\n"
                                 : stands == Stands::OtherFile ? "nameserver 192.0.2.54\n"
                                                               : "nameserver 192.0.2.53\n";
      if (back != before || (stands == Stands::Link) != fs::is_symlink(fs::symlink_status(source))) return 6;
      if (files::readFile(conf).value_or("") != "nameserver 192.0.2.53\n") return 7;
      // The binding, the folder, and nothing staged or kept.
      if (std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()) != 2) return 8;
      if (std::distance(fs::directory_iterator(top), fs::directory_iterator()) != 2) return 8;
      return 0;
    });
    EXPECT_EQ(rc, 0) << "1: setting up the binding; 2: nothing to keep, or keep failed; 3: replace failed; "
                        "4: the new text not shown; 5: restore failed; 6: not put back as it was; "
                        "7: the binding does not show what it showed before; 8: something staged or kept was left";
    EXPECT_EQ(files::readFile(conf).value_or(""), "nameserver 192.0.2.1\n") << "the machine's own file was written";
  }
}

}  // namespace
}  // namespace torvane::platform::resolvfile
