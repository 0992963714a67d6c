// Signing the device in from the command line, and picking an account.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "internal/cli/app.hpp"

namespace torvane::cli {

inline constexpr size_t maxEnrollTokenBytes = 8192;

// The enrolment token from the flags, a file, standard input ("-") or TORVANE_ENROLL_TOKEN.
Result<std::string> resolveEnrollToken(std::string token, std::string tokenFile,
                                       const std::function<const char*(const char*)>& getenv, std::istream* in);
std::string deviceLoginURL(const ipc::LoginStartResult& r);
Result<std::string> pickAccount(const Context& ctx, App& app, Daemon& d, const std::vector<std::string>& args,
                                const std::string& title);
// Opens an https: address with the desktop's URL handler; refuses any other scheme.
Status openBrowser(const std::string& address);

}  // namespace torvane::cli
