#pragma once
// The geo database updater behind POST /configs/geo: each database that rules have used since
// start is downloaded, compared with the file by MD5, checked by loading it, written over the
// file (temporary file and rename) and re-read at its next use. One run at a time.
#include <cstdint>

#include "core/common/runtime/error.h"

namespace torvane::updater {

// "GEO database is updating, skip"
extern const Error ErrUpdating;

Error UpdateGeoDatabases();

// The four jobs (also run by UpdateGeoDatabases when their database is in use).
Error UpdateMMDB();
Error UpdateGeoIp();
Error UpdateASN();
Error UpdateGeoSite();

}  // namespace torvane::updater
