#include "internal/base/files.hpp"
#include "internal/base/files_at.hpp"
#include "internal/base/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/hooks.hpp"

extern char** environ;

namespace torvane::files {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : saved_(::umask(m)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(Files, WriteAtomicModeIgnoresUmask) {
  TempDir dir;
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  const Case cases[] = {{022, 0600}, {077, 0640}, {0, 0600}, {0777, 0644}, {022, 0666}};
  int i = 0;
  for (const auto& c : cases) {
    ScopedUmask um(c.umask);
    const std::string path = dir.file("f" + std::to_string(i++));
    ASSERT_TRUE(writeAtomic(path, "x", {.mode = c.mode}).has_value());
    EXPECT_EQ(modeOf(path), c.mode) << std::oct << c.umask << " " << c.mode;
    // Replacing keeps the asked-for mode too, whatever the old file had.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    ASSERT_TRUE(writeAtomic(path, "y", {.mode = c.mode}).has_value());
    EXPECT_EQ(modeOf(path), c.mode);
  }
}

TEST(Files, WriteAtomicRetriesTransientRenameFailures) {
  TempDir dir;
  const std::string path = dir.file("agent.yaml");
  ASSERT_TRUE(writeAtomic(path, "old").has_value());

  struct Case {
    int errnum;
    int failures;  // how many renames fail before one succeeds
    int tries;
    bool ok;
    int wantCalls;
  };
  const Case cases[] = {
      {EBUSY, 2, 6, true, 3},
      {ETXTBSY, 1, 2, true, 2},
      {EBUSY, 100, 4, false, 4},   // gives up after `tries`
      {EXDEV, 100, 6, false, 1},   // not transient: no retry
      {EACCES, 100, 6, false, 1},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Status st;
    {
      ScopedOverride o(renameHook, [&](const char* from, const char* to) {
        if (++calls <= c.failures) {
          errno = c.errnum;
          return -1;
        }
        return std::rename(from, to);
      });
      st = writeAtomic(path, "new", {.tries = c.tries, .retryDelay = std::chrono::microseconds(1)});
    }
    EXPECT_EQ(st.has_value(), c.ok) << c.errnum;
    EXPECT_EQ(calls, c.wantCalls) << c.errnum;
    EXPECT_EQ(readFile(path).value(), c.ok ? "new" : "old");
    // The temporary file never stays behind.
    EXPECT_EQ(torvane::testing::listDir(dir.path()), std::vector<std::string>{"agent.yaml"});
    ASSERT_TRUE(writeAtomic(path, "old").has_value());
  }
}

TEST(Files, ReadFileReadsFilesOfUnknownSize) {
  // Files whose size stat cannot tell are read to the end.
  auto proc = readFile("/proc/self/status");
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

TEST(Files, MkdirAllGivesTheMode) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(mkdirAll(deep, 0700).has_value());
  EXPECT_EQ(modeOf(deep), 0700u);
}

TEST(Files, RemoveAllDoesNotFollowLinks) {
  TempDir outside;
  const std::string precious = outside.file("keep");
  ASSERT_TRUE(writeAtomic(precious, "x").has_value());

  TempDir dir;
  const std::string tree = dir.file("tree");
  ASSERT_TRUE(mkdirAll(tree + "/x/y").has_value());
  ASSERT_TRUE(writeAtomic(tree + "/x/y/f", "1").has_value());
  ASSERT_TRUE(writeAtomic(tree + "/g", "2").has_value());
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/x/link").c_str()), 0);
  ASSERT_TRUE(removeAll(tree).has_value());
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(exists(precious));
  EXPECT_TRUE(removeAll(tree).has_value());  // missing is fine
  EXPECT_FALSE(removeAll("").has_value());
  EXPECT_FALSE(removeAll(dir.path() + "/.").has_value());
}

// Inside a folder someone else controls: what is not a regular file or a folder of its own
// is refused at once, with the reason, and a write replaces whatever has the name.
TEST(FilesAt, NeitherFollowNorWait) {
  TempDir dir;
  ASSERT_TRUE(writeAtomic(dir.file("regular"), "data"));
  ASSERT_TRUE(mkdirAll(dir.file("folder")));
  ASSERT_EQ(::symlink(dir.file("regular").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("folder").c_str(), dir.file("folder-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  Fd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at.valid());
  struct Case {
    std::string name, read, folder;  // what reading it and opening it as a folder give
  } cases[] = {
      {"regular", "data", "open regular: not a folder"},
      {"folder", "open folder: not a regular file", ""},
      {"link", "open link: is a symbolic link, which is not followed",
       "open link: is a symbolic link, which is not followed"},
      {"folder-link", "open folder-link: is a symbolic link, which is not followed",
       "open folder-link: is a symbolic link, which is not followed"},
      {"fifo", "open fifo: not a regular file", "open fifo: not a folder"},
      {"missing", "open missing: No such file or directory", "open missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readRegularFileAt(at.get(), c.name, c.name, 1024);
    EXPECT_EQ(read ? *read : read.error().message(), c.read);
    auto folder = openFolderAt(at.get(), c.name, c.name, false);
    EXPECT_EQ(folder ? "" : folder.error().message(), c.folder);
    EXPECT_EQ(isFolderAt(at.get(), c.name), c.name == "folder");
  }
  EXPECT_TRUE(errors::is(readRegularFileAt(at.get(), "missing", "missing", 1024).error(), ErrNotExist));
  ASSERT_TRUE(openFolderAt(at.get(), "made", "made", true));
  EXPECT_TRUE(isDir(dir.file("made")));
  for (const char* name : {"link", "fifo"}) {
    ASSERT_TRUE(writeAtomicAt(at.get(), name, name, "new"));
    EXPECT_EQ(readFile(dir.file(name)).value_or(""), "new") << name;
  }
  EXPECT_EQ(readFile(dir.file("regular")).value_or(""), "data") << "written through the link";
  auto names = folderEntriesAt(at.get(), dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"fifo", "folder", "folder-link", "link", "made", "regular"}));
}

TEST(Files, TempDirIsPrivateAndRemoved) {
  std::string path;
  {
    TempDir dir("kit-test");
    path = dir.path();
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(modeOf(path), 0700u);
    EXPECT_NE(baseName(path).find("kit-test-"), std::string::npos);
    ASSERT_TRUE(mkdirAll(dir.file("sub/deeper")).has_value());
    ASSERT_TRUE(writeAtomic(dir.file("sub/deeper/f"), "x").has_value());
  }
  EXPECT_FALSE(exists(path));
}

// ---------------------------------------------------------------------------------------
// A writer killed at any moment leaves the old file or the new one, never a part.

// Contents that can be checked for wholeness: header, a body of known length, trailer.
std::string version(int n) {
  const size_t bodySize = 256 * 1024 + static_cast<size_t>(n % 7) * 100003;
  return "v" + std::to_string(n) + "\n" + std::string(bodySize, static_cast<char>('a' + n % 26)) + "\nend" +
         std::to_string(n) + "\n";
}

bool isWholeVersion(const std::string& s) {
  if (s.size() < 2 || s[0] != 'v') return false;
  const size_t nl = s.find('\n');
  if (nl == std::string::npos) return false;
  const int n = std::atoi(s.substr(1, nl - 1).c_str());
  return s == version(n);
}

constexpr const char* kWriterEnv = "TORVANE_TEST_ATOMIC_WRITER";

TEST(Files, WriteAtomicSurvivesKilledWriter) {
  if (const char* target = std::getenv(kWriterEnv)) {
    // The child side: rewrite the target forever until killed.
    for (int n = 1;; n++) {
      if (!writeAtomic(target, version(n)).has_value()) std::_Exit(3);
    }
  }

  TempDir dir;
  const std::string path = dir.file("state");
  ASSERT_TRUE(writeAtomic(path, version(0)).has_value());

  const std::string self = "/proc/self/exe";
  const std::string filter = "--gtest_filter=Files.WriteAtomicSurvivesKilledWriter";
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; e++) envStore.emplace_back(*e);
  envStore.push_back(std::string(kWriterEnv) + "=" + path);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "files-writer", arg1 = filter;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause(1, 60);
  int reads = 0;
  for (int round = 0; round < 15; round++) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Read while it writes; every read must see one whole version.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause(rng));
    while (std::chrono::steady_clock::now() < until) {
      auto got = readFile(path);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(isWholeVersion(*got)) << "partial content of " << got->size() << " bytes";
      reads++;
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: status " << status;

    auto after = readFile(path);
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(isWholeVersion(*after)) << "partial content after the kill, round " << round;
  }
  EXPECT_GT(reads, 0);
}

// Support files (the diagnostics archive) hold the agent's state: whatever the umask, and
// whatever mode a file already at the path had, the result is readable by its owner alone.
TEST(OwnerOnlyFileTest, NewAndExistingFilesEndOwnerOnly) {
  TempDir dir;
  const mode_t oldMask = ::umask(0);
  const std::string fresh = dir.file("fresh.zip"), old = dir.file("old.zip");
  ASSERT_TRUE(writeAtomic(old, "previous content", {.mode = 0666}));
  for (const auto& path : {fresh, old}) {
    auto f = OwnerOnlyFile::create(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write("new"));
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(f->close()) << "closed twice";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(readFile(path).value_or(""), "new");
  }
  ::umask(oldMask);
  auto missing = OwnerOnlyFile::create(dir.file("no/such/folder.zip"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::is(missing.error(), ErrNotExist)) << missing.error().message();
}

}  // namespace
}  // namespace torvane::files

namespace torvane::files {
namespace {

// A folder for secrets ends owner-only whatever the umask and its mode before, unless it is
// shared or another's, which is refused and left as it is.
TEST(EnsureOwnerOnlyDir, NarrowsOursRefusesShared) {
  TempDir tmp("owner-only");
  const mode_t oldMask = ::umask(0);
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{oldMask};
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  struct Case {
    std::string name;
    int before;  // -1: missing
    bool ok;
    mode_t after;
  } cases[] = {{"new/a/b", -1, true, 0700}, {"wide", 0755, true, 0700}, {"sticky", 01777, false, 01777}};
  for (const auto& c : cases) {
    const std::string dir = tmp.file(c.name);
    if (c.before >= 0) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    auto st = ensureOwnerOnlyDir(dir);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "folder " + dir + " is open to other users");
    }
    EXPECT_EQ(modeOf(dir), c.after) << c.name;
  }
}

}  // namespace
}  // namespace torvane::files
