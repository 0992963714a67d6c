// The support actions of the settings page: the diagnostics archive (the same one kelvoctl
// writes), a plain-text summary for the clipboard, and the log folder.
#pragma once

#include <string>
#include <vector>

#include "internal/diag/diag.hpp"

namespace torvane::desktop {

inline constexpr int64_t kExportLogLines = 5000;
inline constexpr int64_t kSummaryLogLines = 200;
inline constexpr Duration kSnapshotTimeout = std::chrono::seconds(20);

inline constexpr std::string_view kSaveDialogTitle = "Save diagnostics bundle";
inline constexpr std::string_view kZipFilterName = "Zip archives (*.zip)";
inline constexpr std::string_view kZipFilterPattern = "*.zip";

// The plain-text summary: the bundle's main facts, its collection errors and the log lines.
std::string Summary(const std::vector<std::string>& logs, const diag::Bundle& b);

// Writes the archive to path, owner-only; a failed write removes what was written.
Status writeBundleFile(const std::string& path, const diag::Collected& c, const std::string& snapshot);

}  // namespace torvane::desktop
