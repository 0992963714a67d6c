#include "internal/trust/testcerts_testing.hpp"

#include "internal/base/context.hpp"
#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/trust/manager.hpp"

namespace torvane::trust::testing {

Result<TestCert> makeCert(const std::string& dir, const std::string& name, const std::vector<std::string>& extensions) {
  TestCert c;
  c.certPath = files::joinPath(dir, name + ".pem");
  c.keyPath = files::joinPath(dir, name + ".key");
  std::vector<std::string> args = {"req",  "-x509",   "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-nodes", "-keyout", c.keyPath, "-out", c.certPath, "-days", "30",
                                   "-subj", "/CN=" + name};
  // Without -addext, openssl's default configuration would add its own CA extensions.
  args.insert(args.end(), {"-config", "/dev/null"});
  for (const auto& e : extensions) args.insert(args.end(), {"-addext", e});
  auto out = process::run(Context::background(), "openssl", args);
  if (!out) return fail(out.error());
  if (!out->success()) return fail("openssl req: " + out->out);
  auto pem = files::readFile(c.certPath);
  if (!pem) return fail(pem.error());
  c.pem = *pem;
  auto der = certificateDER(c.pem);
  if (!der) return fail(der.error());
  c.fingerprint = "sha256:" + digest::sha256Hex(std::span<const uint8_t>(*der));
  return c;
}

}  // namespace torvane::trust::testing
