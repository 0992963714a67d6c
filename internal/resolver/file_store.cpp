// The resolver file as the local rule store: it holds the agent's rule when it carries the
// agent's marks, and no rule otherwise.
#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/platform/resolvfile.hpp"
#include "internal/resolver/store.hpp"

namespace torvane::resolver {
namespace {

// A file too large to be a resolver file is someone else's: it holds no rule of the agent's,
// so the steering has drifted, and it is kept (unread) like any other file the agent replaces.
bool foreignBySize(const Error& e) { return errors::is(e, platform::resolvfile::ErrTooLarge); }

class FileStore final : public LocalStore {
 public:
  FileStore(std::string path, log::LoggerPtr logger)
      : path_(std::move(path)), logger_(std::move(logger)) {}

  RuleListing list() override {
    RuleListing out;
    auto data = platform::resolvfile::read(path_);
    if (!data) {
      if (!foreignBySize(data.error())) out.error = data.error();
    } else if (*data) {
      if (auto rule = parseOwnRule(**data)) out.rules.push_back(std::move(*rule));
    }
    return out;
  }

  Status add(const ServerAddress& server) override {
    auto failed = [&](const Error& e) {
      logger_->warn("failed to add NRPT catch-all rule", {{"error", e}});
      return fail(wrap("add NRPT catch-all rule", e));
    };
    // The file's name-server line takes the address in its plain form.
    const std::string plain = server.plain().str();
    auto present = platform::resolvfile::present(path_);
    if (!present) return failed(present.error());
    const std::string keptFile = keptPath(path_);
    if (*present) {
      auto current = platform::resolvfile::read(path_);
      if (!current && !foreignBySize(current.error())) return failed(current.error());
      // The first steering keeps the system's file; a later one keeps the file it already
      // kept, unless someone replaced the agent's file meanwhile, whose file is then newer.
      const bool own = current && *current && parseOwnRule(**current);
      if (!own) {
        if (auto st = platform::resolvfile::keep(path_, keptFile); !st) return failed(st.error());
      }
    }
    // The file is the whole steering here, and the manager's own lines report it: there is no
    // rule table to claim a rule in.
    if (auto st = platform::resolvfile::replace(path_, resolverFileText(plain)); !st) return failed(st.error());
    return ok();
  }

  void clear() override {
    auto couldNot = [&](const Error& e) {
      logger_->debug("could not remove NRPT catch-all rule", {{"key", path_}, {"error", e}});
    };
    // Whatever reads the file is left on the agent's resolver, running or not: worth a warning.
    auto notPutBack = [&](const Status& st) {
      if (!st) logger_->warn("could not remove NRPT catch-all rule", {{"key", path_}, {"error", st.error()}});
    };
    auto current = platform::resolvfile::read(path_);
    const bool foreign = !current && foreignBySize(current.error());
    if (!current && !foreign) return couldNot(current.error());
    const std::string keptFile = keptPath(path_);
    auto kept = platform::resolvfile::present(keptFile);
    if (!kept) return couldNot(kept.error());
    if (!foreign && !*current) {
      // The agent's file is gone; the file it kept is still the system's own.
      if (*kept) notPutBack(platform::resolvfile::restore(path_, keptFile));
      return;
    }
    auto rule = foreign ? std::nullopt : parseOwnRule(**current);
    if (!rule) {
      // Someone else's file replaced the agent's: what was kept is older than it.
      if (*kept) notPutBack(platform::resolvfile::discard(path_, keptFile));
      return;
    }
    if (rule->Comment != kRuleComment) return;  // an edited rule is left for the next steering
    notPutBack(*kept ? platform::resolvfile::restore(path_, keptFile) : platform::resolvfile::remove(path_));
  }

  // Every program's stub resolver reads the one file, whichever interface it sends through.
  Status setInterface(const std::string& iface, uint64_t, const platform::Addr&) override {
    logger_->debug("interface DNS and metric not applicable: the resolver file serves every interface",
                   {{"interface", iface}});
    return ok();
  }

  bool clearInterface(uint64_t) override { return true; }

 private:
  const std::string path_;
  const log::LoggerPtr logger_;
};

}  // namespace

std::string keptPath(const std::string& path) {
  const std::string name = files::baseName(path) + std::string(kPreviousSuffix);
  const std::string folder = platform::resolvfile::keepFolder(path);
  if (folder == files::dirName(path)) return files::joinPath(folder, name);
  // Bound over from a namespace's own folder: `ip netns exec` binds every entry of that
  // folder over /etc, so a kept file there would break every later exec into the namespace.
  // It goes beside the folder instead, named after it.
  return files::joinPath(files::dirName(folder), files::baseName(folder) + "." + name);
}

std::unique_ptr<LocalStore> openFileStore(std::string path, log::LoggerPtr logger) {
  return std::make_unique<FileStore>(std::move(path), std::move(logger));
}

}  // namespace torvane::resolver
