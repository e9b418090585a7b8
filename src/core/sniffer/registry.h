#pragma once
// The sniffer kinds by name: one table holds each kind with its default port and constructor,
// so that a new kind is one line here and one file beside it.
#include <cstdint>
#include <memory>

#include "core/common/runtime/error.h"
#include "core/common/utils/ranges.h"
#include "core/constant/sniffer/sniffer.h"
#include "core/constant/sniffer/type.h"

namespace torvane::sniffer {

// A sniffer of the kind on the ports (none given: the kind's default port), or
// ErrUnsupported for a kind outside the table.
Result<constant::sniffer::SnifferPtr> NewSniffer(constant::sniffer::Type kind,
                                                 utils::IntRanges<uint16_t> ports);

}  // namespace torvane::sniffer
