#pragma once
// A check of the cache file's store before the store is trusted with it. The store maps the file
// and follows the page numbers and offsets it finds there without checking them: one damaged
// page (a bad disk block, a torn copy, a file cut short) sends it outside the file and the
// process dies of SIGBUS or SIGSEGV before it can log a word. So the file is read here first,
// with plain reads that check every page the store would follow from its newest snapshot: the
// page headers, the node offsets and sizes, the child and overflow page numbers, the list of
// free pages, the depth of every tree, and that each page lies inside the file.
//
// The layout read is the store's own on-disk format (LMDB's data file, format version 1, as
// written on this platform: 64-bit page numbers, little-endian).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::component::cachefile {

// The records of each named database of a file, by database name.
using StoreRecords = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// None when the file open at fd is empty (a new file) or sound; else what is damaged
// ("page 3: node 2 lies outside the page"). An unreadable file is an error with its errno.
Error CheckStoreFile(int fd);

// What can still be read of a damaged file: the records of its newest snapshot whose pages are
// sound, every damaged page (and what lies below it) skipped.
StoreRecords ReadableRecords(int fd);

}  // namespace torvane::component::cachefile
