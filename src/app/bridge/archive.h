#pragma once
// Archive extraction (ZIP, tar.gz, gz) with the entry guard: names with '/' or '\' separators
// are cleaned; absolute names, drive prefixes and every ".." escape are refused; nothing is
// written through a link (every folder is opened without following links, below a handle of
// the destination); set-id and sticky bits are dropped; the bytes one archive may expand to
// are bounded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

// The cleaned relative path of an entry below the destination ("a/b.txt"), or nothing when the
// entry must not be written.
std::optional<std::string> ArchiveEntryPath(std::string_view name);

struct ExtractLimits {
  uint64_t max_total_bytes = 64ull << 30;  // all entries of one archive together
};

// An entry that was not written, and why ("outside the destination", "a link", ...).
struct SkippedEntry {
  std::string name;
  std::string reason;
};

enum class ArchiveKind { kZip, kTarGz };
// Extracts every regular file and folder the guard accepts below `destination` (created when
// missing). Refused entries (escapes, links, devices and other special files) and entries that
// fail are skipped and listed in *skipped; a file whose writing failed part-way is removed. An
// error only when the archive as a whole cannot be read (the entries written before stay).
Error ExtractArchive(ArchiveKind kind, const std::string& archive, const std::string& destination,
                     const ExtractLimits& limits = {},
                     std::vector<SkippedEntry>* skipped = nullptr);
// Decompresses a gzip file (concatenated members one after the other) into `destination`,
// through a temporary file beside it: a failure leaves no partial output and the old file whole.
Error GunzipFile(const std::string& archive, const std::string& destination,
                 const ExtractLimits& limits = {});
// The result text of an extraction: "Success", followed by the skipped entries when there are.
std::string ExtractionResult(const std::vector<SkippedEntry>& skipped);

}  // namespace torvane::app::bridge
