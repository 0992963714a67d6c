// The support commands "logs" and "diagnostics": the agent's log tail, once or followed,
// and the diagnostics archive written to a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/cli/app.hpp"
#include "internal/diag/diag.hpp"

namespace torvane::cli {

Status cmdLogs(const Context& ctx, App& app, const std::vector<std::string>& args);
Status cmdDiagnostics(const Context& ctx, App& app, const std::vector<std::string>& args);

// The line styled by the level words it contains, when output is styled.
Line colorizeLog(const App& app, const std::string& line);
void printLogs(App& app, const std::vector<std::string>& lines);
// Polls the log every second on one connection until ctx ends (success) or a fetch fails,
// printing only the lines after the overlap with the previous window.
Status followLogs(const Context& ctx, App& app, int64_t lines, Clock& clock);
// The lines of `next` that follow its overlap with the end of `last`; all of them when
// there is none.
std::vector<std::string> newLogLines(const std::vector<std::string>& last, const std::vector<std::string>& next);

Result<std::string> resolveBundlePath(const std::string& output, const std::string& defaultName);
std::vector<std::string> bundleSections(const diag::Bundle& b);

}  // namespace torvane::cli
