#include "internal/base/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <thread>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process_launch.hpp"
#include "internal/base/text.hpp"
#include "internal/base/win32_windows.hpp"

namespace torvane::process {

namespace {

using win32::Handle;
using win32::narrow;
using win32::widen;

bool isSeparator(char c) { return c == '/' || c == '\\'; }
bool hasSeparator(const std::string& s) { return s.find_first_of("/\\") != std::string::npos; }

bool isFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The extensions that make a file runnable by name alone, as cmd.exe and Go's LookPath use them.
std::vector<std::string> executableExtensions() {
  const char* env = std::getenv("PATHEXT");
  std::vector<std::string> exts;
  for (const auto& e : text::split(env != nullptr && *env != '\0' ? env : ".COM;.EXE;.BAT;.CMD", ";")) {
    if (!e.empty()) exts.push_back(lower(e[0] == '.' ? e : "." + e));
  }
  return exts;
}

// `path` as given when it already carries a runnable extension, else with the first extension
// that names a file.
std::optional<std::string> findExecutable(const std::string& path, const std::vector<std::string>& exts) {
  const size_t dot = path.rfind('.');
  const size_t sep = path.find_last_of("/\\");
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    const std::string ext = lower(path.substr(dot));
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) {
      if (isFile(path)) return path;
      return std::nullopt;
    }
  }
  for (const auto& ext : exts) {
    if (isFile(path + ext)) return path + ext;
  }
  return std::nullopt;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "NAME=value" entries: the inherited environment (unless cleared) with `extra` on top, a
// later entry replacing an earlier one of the same name (names ignore case on Windows).
std::vector<std::string> buildEnv(const std::vector<std::string>& extra, bool clearEnv) {
  std::vector<std::string> env;
  if (!clearEnv) {
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
        // Entries such as "=C:=C:\" carry the drives' working folders; they stay.
        env.push_back(narrow(e));
      }
      ::FreeEnvironmentStringsW(block);
    }
  }
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=', 1)); };
  for (const auto& entry : extra) {
    std::erase_if(env, [&](const std::string& old) { return sameName(nameOf(old), nameOf(entry)); });
    env.push_back(entry);
  }
  return env;
}

// The block CreateProcessW takes: each entry ended by a nul, the whole by another.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += widen(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// One argument quoted so that the C runtime's parser (CommandLineToArgvW) gives it back
// verbatim: backslashes count only before a quote.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    line += quoteArgument(arg);
  }
  return line;
}

Result<Handle> openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return fail(win32::systemError("open NUL", ::GetLastError()));
  return h;
}

struct Pipe {
  Handle read;
  Handle write;
};

// A pipe whose `childEnd` end ("read" or "write") the child may inherit.
Result<Pipe> makePipe(bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return fail(win32::systemError("pipe", ::GetLastError()));
  Pipe p{Handle(r), Handle(w)};
  ::SetHandleInformation(childReads ? p.write.get() : p.read.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

Result<Handle> makeJob(bool killOnClose) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(win32::systemError("create job", ::GetLastError()));
  if (killOnClose) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  return job;
}

struct Started {
  Handle process;
  Handle job;
  pid_t pid = 0;
};

struct StartSpec : detail::ProgramSpec {
  StartSpec() = default;
  explicit StartSpec(detail::ProgramSpec program) : ProgramSpec(std::move(program)) {}
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  DWORD flags = 0;
  bool killOnClose = true;
  bool inJob = true;
};

// Starts the process suspended, puts it in its job (so that its descendants go with it), and
// lets it run. Only the three standard handles are passed down, whatever else is inheritable.
Result<Started> start(const StartSpec& spec) {
  Started s;
  if (spec.inJob) {
    auto job = makeJob(spec.killOnClose);
    if (!job) return fail(job.error());
    s.job = std::move(*job);
  }
  HANDLE inherit[3];
  DWORD inheritCount = 0;
  for (HANDLE h : {spec.in, spec.out, spec.err}) {
    if (h != nullptr && std::find(inherit, inherit + inheritCount, h) == inherit + inheritCount) inherit[inheritCount++] = h;
  }
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = inheritCount > 0 && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                               inheritCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = spec.in;
  si.StartupInfo.hStdOutput = spec.out;
  si.StartupInfo.hStdError = spec.err;
  if (haveAttrs) si.lpAttributeList = attrs;

  std::wstring cmd = widen(commandLine(spec.argv));
  std::wstring env = environmentBlock(spec.env);
  std::wstring dir = widen(spec.dir);
  PROCESS_INFORMATION pi{};
  const DWORD flags = spec.flags | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL ok = ::CreateProcessW(widen(spec.path).c_str(), cmd.data(), nullptr, nullptr, inheritCount > 0, flags,
                                   env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    if (!spec.dir.empty() && (err == ERROR_DIRECTORY || !files::isDir(spec.dir))) {
      return fail(win32::systemError("chdir " + spec.dir, err == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : err));
    }
    return fail(win32::systemError(fmt::format("fork/exec {}", spec.path), err));
  }
  Handle thread(pi.hThread);
  s.process.reset(pi.hProcess);
  s.pid = static_cast<pid_t>(pi.dwProcessId);
  if (s.job.valid()) ::AssignProcessToJobObject(s.job.get(), s.process.get());
  ::ResumeThread(thread.get());
  return s;
}

// Reads one output stream to its end, keeping up to a cap and dropping the rest.
void collect(HANDLE h, std::string* buf, size_t cap, std::atomic<bool>* truncated) {
  char chunk[64 * 1024];
  DWORD n = 0;
  while (::ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    if (detail::appendCapped(*buf, cap, std::string_view(chunk, n))) *truncated = true;
  }
}

// Writes the run's input, then closes the pipe so that the child sees its end.
void feedInput(Handle pipe, std::string_view left) {
  DWORD n = 0;
  while (!left.empty() &&
         ::WriteFile(pipe.get(), left.data(), static_cast<DWORD>(std::min<size_t>(left.size(), 1u << 20)), &n, nullptr)) {
    left.remove_prefix(n);
  }
  // A child that stops reading early is no error of the run's.
}

int exitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return 255;
  return static_cast<int>(code);
}

}  // namespace

Result<Output> run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const Options& opts) {
  auto prepared = detail::prepareRun<StartSpec, Handle, Pipe>(
      ctx, program, args, opts, buildEnv(opts.env, opts.clearEnv), [] { return openNul(GENERIC_READ); }, makePipe);
  if (!prepared) return fail(prepared.error());
  auto& [spec, pipes] = *prepared;
  spec.in = pipes.childStdin.get();
  spec.out = pipes.out.write.get();
  spec.err = pipes.childErr().get();

  auto started = start(spec);
  if (!started) return fail(started.error());
  pipes.closeChildEnds();

  Output out;
  std::atomic<bool> truncated{false};
  {
    // Each stream has a reader of its own; a blocked write to a full pipe can then never
    // stall the child, and the readers end when every holder of the write ends is gone.
    std::jthread outReader(collect, pipes.out.read.get(), &out.out, opts.maxOutput, &truncated);
    std::optional<std::jthread> errReader;
    if (pipes.err) errReader.emplace(collect, pipes.err->read.get(), &out.err, opts.maxOutput, &truncated);
    std::optional<std::jthread> writer;
    if (pipes.stdinWrite.valid()) writer.emplace(feedInput, std::move(pipes.stdinWrite), std::string_view(opts.stdinData));

    Handle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE cancelledHandle = cancelled.get();
    StopCallback onDone(ctx, [cancelledHandle] { ::SetEvent(cancelledHandle); });
    HANDLE waits[2] = {started->process.get(), cancelledHandle};
    const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
      // The context ended first: the child and everything it started go, then are waited for.
      ::TerminateJobObject(started->job.get(), 1);
      ::WaitForSingleObject(started->process.get(), INFINITE);
    } else {
      // Descendants left running would hold the pipes open; they belong to the run.
      ::TerminateJobObject(started->job.get(), 1);
    }
    // The writer ends with the child: its end of the pipe closing fails the pending write.
    out.exitCode = exitCodeOf(started->process.get());
  }
  out.truncated = truncated;
  if (auto e = ctx.err()) {
    if (opts.cutOutput != nullptr) *opts.cutOutput = std::move(out);
    return fail(*e);
  }
  return out;
}

Error exitError(const Output& out) { return Error(fmt::format("exit status {}", out.exitCode)); }

// -----------------------------------------------------------------------------------------

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& opts) {
  auto found = detail::specFor(program, args, buildEnv(opts.env, false), opts.dir);
  if (!found) return fail(found.error());
  StartSpec spec(std::move(*found));
  // Its own console process group, so that a break reaches it alone (terminate's gentle step).
  spec.flags = CREATE_NEW_PROCESS_GROUP;
  spec.killOnClose = opts.parentDeathSignal != 0;

  auto nul = openNul(GENERIC_READ);
  if (!nul) return fail(nul.error());
  spec.in = nul->get();
  Handle log;
  if (opts.logFile) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    log.reset(::CreateFileW(widen(*opts.logFile).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log.valid()) return fail(win32::systemError("open " + *opts.logFile, ::GetLastError()));
    spec.out = spec.err = log.get();
  } else {
    spec.out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    spec.err = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  auto started = start(spec);
  if (!started) return fail(started.error());
  return Child(started->pid, started->process.release(), started->job.release());
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
  }
  return *this;
}

Child::~Child() { killAndReap(); }

void Child::killAndReap() {
  if (process_ != nullptr) {
    if (!status_) {
      if (job_ != nullptr) ::TerminateJobObject(job_, 1);
      ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, INFINITE);
      status_ = exitCodeOf(process_);
    }
    ::CloseHandle(process_);
    process_ = nullptr;
  }
  if (job_ != nullptr) {
    ::CloseHandle(job_);
    job_ = nullptr;
  }
}

bool Child::running() {
  if (process_ == nullptr || status_) return false;
  if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) return true;
  status_ = exitCodeOf(process_);
  return false;
}

Status Child::signal(int sig) {
  if (process_ == nullptr || !running()) return fail("os: process already finished");
  // Windows has no signals: an interrupt or termination request becomes a console break
  // (the process group of its own makes it reach this child alone); anything else ends it.
  if (sig == SIGTERM || sig == SIGINT) {
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_))) {
      return fail(win32::systemError("signal", ::GetLastError()));
    }
    return {};
  }
  if (!::TerminateProcess(process_, 1)) return fail(win32::systemError("signal", ::GetLastError()));
  return {};
}

std::optional<int> Child::wait(Duration timeout) {
  if (process_ == nullptr) return std::nullopt;
  if (!running()) return status_;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  const DWORD step = static_cast<DWORD>(std::clamp<int64_t>(ms, 0, INFINITE - 1));
  if (::WaitForSingleObject(process_, step) != WAIT_OBJECT_0) return std::nullopt;
  running();
  return status_;
}

int Child::terminate(Duration grace) {
  if (!running()) return status_.value_or(-1);
  (void)signal(SIGTERM);
  if (auto code = wait(grace)) return *code;
  killAndReap();
  return status_.value_or(-1);
}

Result<pid_t> startDetached(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  auto nulIn = openNul(GENERIC_READ);
  if (!nulIn) return fail(nulIn.error());
  auto nulOut = openNul(GENERIC_WRITE);
  if (!nulOut) return fail(nulOut.error());
  StartSpec spec;
  spec.path = path;
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = buildEnv(env, false);
  // No console of ours, out of our job, so that it outlives a short-lived caller.
  spec.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  spec.inJob = false;
  if (const char* drive = std::getenv("SystemDrive")) spec.dir = std::string(drive) + "\\";
  spec.in = nulIn->get();
  spec.out = spec.err = nulOut->get();
  auto started = start(spec);
  if (!started) return fail(started.error());
  return started->pid;
}

// Windows passes a child only the handles named at its start (see start), so there is
// nothing to mark.
void markInheritedCloseOnExec() {}

namespace detail {

Result<std::string> resolveProgram(const std::string& program) {
  if (auto found = lookPath(program)) return *found;
  return fail(notFound(program));
}

}  // namespace detail

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const auto exts = executableExtensions();
  if (hasSeparator(name) || (name.size() >= 2 && name[1] == ':')) return findExecutable(name, exts);
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  for (const auto& dir : text::split(env, ";")) {
    // As on Linux, a relative entry never picks a program up from the working folder.
    const bool absolute = (dir.size() >= 3 && dir[1] == ':' && isSeparator(dir[2])) ||
                          (dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]));
    if (!absolute) continue;
    // The folder's own separator style carries on into the result.
    std::string base = dir;
    if (!isSeparator(base.back())) base.push_back(dir.find('\\') == std::string::npos ? '/' : '\\');
    if (auto found = findExecutable(base + name, exts)) return found;
  }
  return std::nullopt;
}

}  // namespace torvane::process
