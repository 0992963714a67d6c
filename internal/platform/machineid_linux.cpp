#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/machineid.hpp"

namespace torvane::platform {
namespace {

class SystemMachineIdentity final : public MachineIdentity {
 public:
  explicit SystemMachineIdentity(std::string path) : path_(std::move(path)) {}

  Result<std::string> machineGUID() override {
    auto data = files::readFile(path_, 4096);
    if (!data) return fail(data.error());
    std::string id(text::trimSpace(*data));
    if (id.empty()) return failf("{}: empty machine id", path_);
    return id;
  }

  Result<std::string> processUserID() override { return std::to_string(::geteuid()); }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<MachineIdentity> systemMachineIdentity(std::string machineIdPath) {
  return std::make_shared<SystemMachineIdentity>(std::move(machineIdPath));
}

}  // namespace torvane::platform
