#pragma once
// Files carried inside the executable (the dashboard and page bundles), made at build time by
// cmake/embed.cmake.
#include <cstddef>
#include <string_view>

namespace torvane::app {

struct EmbeddedFile {
  const char* path;  // relative to the bundle's root, '/' separators
  const unsigned char* data;
  size_t size;
};

// The dashboard bundle and the page bundle; each table ends with a null path.
extern const EmbeddedFile kDashboardFiles[];
extern const EmbeddedFile kPageFiles[];

// The file of the table at `path`, or null.
const EmbeddedFile* FindEmbedded(const EmbeddedFile* table, std::string_view path);

}  // namespace torvane::app
