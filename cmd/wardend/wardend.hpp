// The agent program's entry: flags, dispatch, exit codes, and the uninstall-token check that
// tamper protection demands before the service may be removed.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::wardend {

// Whether a valid token also deletes the tamper-protection registry backup: the removal does,
// a validation alone leaves it (the installer validates before it removes anything).
enum class OnValidToken { KeepBackup, ClearBackup };

// No error when tamper protection allows removal, otherwise an error whose text says why.
Status checkUninstallToken(const std::string& cfgPath, const std::string& token, OnValidToken onValid);

// The exit code of the validation mode: 0 when the token is accepted, otherwise 1 after
// writing "uninstall blocked: <reason>" to standard error.
int runValidateUninstallToken(const std::string& cfgPath, const std::string& token);

// Ends the process with "fatal: <error>" on standard error and exit code 1 when st failed.
void must(const Status& st);

// PROGRAMDATA (or this machine's default) joined with Torvane/state.
std::string defaultStateDir();

// The token from a file, or standard input for "-", trimmed of surrounding white space; it
// keeps the token out of the process list.
Result<std::string> readTokenFile(const std::string& path);

// Parses args (after the program name) and runs the chosen action; returns the exit code.
int runMain(const std::string& program, const std::vector<std::string>& args);

}  // namespace torvane::wardend
