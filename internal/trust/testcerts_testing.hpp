// Certificates for tests, made with the OpenSSL library: roots that may or may not be CAs, and
// their fingerprints as the control plane writes them.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::trust::testing {

struct TestCert {
  std::string pem;
  std::string fingerprint;  // "sha256:" and the lower-case hex of the DER bytes
  std::string certPath;
  std::string keyPath;
};

// A self-signed certificate in dir named name; extensions are texts as openssl -addext takes them.
Result<TestCert> makeCert(const std::string& dir, const std::string& name,
                          const std::vector<std::string>& extensions = {"basicConstraints=critical,CA:TRUE",
                                                                         "keyUsage=critical,keyCertSign,cRLSign"});

}  // namespace torvane::trust::testing
