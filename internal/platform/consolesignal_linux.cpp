#include "internal/platform/consolesignal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "internal/platform/syserror_linux.hpp"

namespace torvane::platform {
namespace {

// The handler may only do async-signal-safe work: it writes the signal number to a pipe that
// a thread of ours reads. Byte 0 asks that thread to end.
std::atomic<int> wakeFd{-1};
std::atomic<bool> subscribed{false};

void onSignal(int sig) {
  int saved = errno;
  int fd = wakeFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

class LinuxConsoleSignals final : public ConsoleSignals {
 public:
  LinuxConsoleSignals(int readFd, int writeFd, struct sigaction oldInt, struct sigaction oldTerm,
                      Chan<ConsoleSignal> out)
      : readFd_(readFd), writeFd_(writeFd), oldInt_(oldInt), oldTerm_(oldTerm) {
    reader_ = std::thread([this, out] {
      unsigned char b = 0;
      for (;;) {
        ssize_t n = ::read(readFd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;
        out.trySend(b == SIGINT ? ConsoleSignal::Interrupt : ConsoleSignal::Terminate);
      }
    });
  }

  ~LinuxConsoleSignals() override {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    unsigned char stop = 0;
    (void)!::write(writeFd_, &stop, 1);
    reader_.join();
    wakeFd.store(-1);
    ::close(readFd_);
    ::close(writeFd_);
    subscribed.store(false);
  }

 private:
  int readFd_;
  int writeFd_;
  struct sigaction oldInt_;
  struct sigaction oldTerm_;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<ConsoleSignals>> notifyConsoleSignals(Chan<ConsoleSignal> out) {
  if (subscribed.exchange(true)) return fail(Error("console signals: already subscribed"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    subscribed.store(false);
    return fail(osError(errno, "console signals: pipe"));
  }
  wakeFd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction oldInt {}, oldTerm {};
  if (::sigaction(SIGINT, &sa, &oldInt) != 0 || ::sigaction(SIGTERM, &sa, &oldTerm) != 0) {
    int err = errno;
    ::sigaction(SIGINT, &oldInt, nullptr);
    wakeFd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    subscribed.store(false);
    return fail(osError(err, "console signals: sigaction"));
  }
  return std::unique_ptr<ConsoleSignals>(new LinuxConsoleSignals(fds[0], fds[1], oldInt, oldTerm, out));
}

}  // namespace torvane::platform
