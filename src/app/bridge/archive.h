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

#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

// The cleaned relative path of an entry below the destination ("a/b.txt"), or nothing when the
// entry must not be written.
std::optional<std::string> ArchiveEntryPath(std::string_view name);

struct ExtractLimits {
  uint64_t max_total_bytes = 64ull << 30;  // all entries of one archive together
};

enum class ArchiveKind { kZip, kTarGz };
// Extracts every accepted entry below `destination` (created when missing); refused and failing
// entries are skipped. An error only when the archive as a whole cannot be read.
Error ExtractArchive(ArchiveKind kind, const std::string& archive, const std::string& destination,
                     const ExtractLimits& limits = {});
// Decompresses a gzip file (concatenated members one after the other) into `destination`.
Error GunzipFile(const std::string& archive, const std::string& destination,
                 const ExtractLimits& limits = {});

}  // namespace torvane::app::bridge
