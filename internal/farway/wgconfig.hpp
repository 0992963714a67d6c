// The WireGuard configuration file of the Farway egress tunnel, made from one set of
// credentials. It holds the tunnel's private key: the file is its owner's alone, in a folder
// that is its owner's alone, and it takes its name only through a rename, so that a reader
// sees the previous file or the new one and never a partial one.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/farway/credentials.hpp"

namespace torvane::farway {

inline const Error ErrMissingPrivateKey{"wgconfig: WGPrivateKey missing from response"};
inline const Error ErrMissingServerPubkey{"wgconfig: WGServerPubkey missing from response"};
inline const Error ErrMissingEndpoint{"wgconfig: EndpointHostPort missing from response"};
// A value would span lines: it could end its own line and add a key or a section.
inline const Error ErrLineBreak{"wgconfig: line break in a value"};

inline constexpr unsigned FileMode = 0600;
inline constexpr const char* kDefaultInterfaceName = "kelvofarway";

struct WGConfig {
  std::string Dir;
  std::string InterfaceName;
  std::string LocalAddress;
  std::vector<std::string> PostUp;
  std::vector<std::string> PostDown;
};

// What the coordinator needs of the file.
class ConfigWriter {
 public:
  virtual ~ConfigWriter() = default;
  virtual std::string Path() const = 0;
  virtual Status Remove() = 0;
  virtual Result<std::string> Write(const IssueResponse* resp) = 0;
};

class Writer final : public ConfigWriter {
 public:
  static Result<Writer> New(WGConfig cfg);

  std::string Path() const override;
  // A missing file is no error.
  Status Remove() override;
  // Returns the text written. A check that fails writes nothing; a value with a line break
  // fails the check (the error names its field, never the value).
  Result<std::string> Write(const IssueResponse* resp) override;

 private:
  explicit Writer(WGConfig cfg) : cfg_(std::move(cfg)) {}
  WGConfig cfg_;
};

// Where a writer with this folder and interface name keeps its file (an empty name is the
// default one): the file the tunnel controller must read.
std::string configFilePath(const std::string& dir, const std::string& interfaceName);

// The file's text; checks nothing and touches no file.
std::string Render(const IssueResponse& resp, const WGConfig& cfg);

}  // namespace torvane::farway
