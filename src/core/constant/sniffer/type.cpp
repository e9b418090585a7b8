/*
 * Gives sniffer kinds their display text.
 */
#include "core/constant/sniffer/type.h"

#include <array>

#include "core/constant/enum_text.h"

namespace torvane::constant::sniffer {

namespace {
// Indexed by the enum value, so the order must follow Type: QUIC is 2.
constexpr std::array<std::string_view, 3> kSnifferTypeTexts = {"TLS", "HTTP", "QUIC"};
}  // namespace

std::string_view Type::String() const { return TextOf(kSnifferTypeTexts, value, "Unknown"); }

}  // namespace torvane::constant::sniffer
