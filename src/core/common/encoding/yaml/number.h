#pragma once
// Number texts as configuration writes them. Integers take an optional sign and a base prefix
// (0x or 0X hexadecimal, 0b or 0B binary, 0o, 0O or a bare leading 0 octal, else decimal);
// single underscores may stand between digits or between the prefix and the first digit.
// Every parser tests the value against a bit width and fails rather than wrap.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::yaml {

// A signed integer of `bits` (8 to 64) bits.
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
// An unsigned integer of `bits` bits; no sign is accepted.
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
// A floating number of 32 or 64 bits: decimal digits with an optional point and exponent, and
// the words inf, infinity and nan in any case; a finite text that overflows the width fails.
Result<double> ParseFloat(std::string_view text, int bits = 64);

// A floating number in exponent form with an upper-case E: the shortest mantissa that reads
// back to the same value in the given precision, then the exponent with a sign and at least two
// digits (1.5 gives "1.5E+00", 100 gives "1E+02", 0.25 gives "2.5E-01").
std::string FormatFloatExponent(double v, int bits = 64);

}  // namespace torvane::yaml
