// What the posture checks read from the machine as arbitrary bytes: the files they parse
// (mount table, release files, firewall and login-manager settings) and every command's
// output hold the input. A check reports, whatever it read; it never crashes or hangs.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/files.hpp"
#include "internal/posture/checks_linux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace torvane;

constexpr const char* kFiles[] = {"/proc/self/mountinfo", "/etc/os-release",          "/usr/lib/os-release",
                                  "/etc/ufw/ufw.conf",    "/etc/systemd/logind.conf", "/proc/sys/kernel/osrelease",
                                  "/proc/1/comm"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static files::TempDir root("posture-fuzz");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* f : kFiles) {
    const fs::path p = root.path() + f;
    fs::create_directories(p.parent_path());
    if (!files::writeAtomic(p.string(), input)) std::abort();
  }
  posture::Host host;
  host.root = root.path();
  host.run = [input](const Context&, const std::string&, const std::vector<std::string>&) -> Result<process::Output> {
    process::Output out;
    out.exitCode = input.empty() ? 1 : static_cast<unsigned char>(input.front()) % 4;
    out.out = std::string(input);
    return out;
  };
  FakeClock clock;
  const Context ctx = Context::background();
  const posture::CheckResult results[] = {
      posture::checkDiskEncryption(host, clock), posture::checkFirewall(ctx, host, clock),
      posture::checkScreenLock(ctx, host, clock), posture::checkOSVersion(host, clock),
      posture::checkAntivirus(ctx, host, clock)};
  for (const auto& r : results) {
    if (r.Type.empty()) std::abort();
  }
  return 0;
}
