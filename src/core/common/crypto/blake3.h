#pragma once
// BLAKE3 (hash and key-derivation modes, any input and output length), written here because
// no Debian package offers it; the vectors in blake3_vectors_test.h come from an independent
// implementation (tests/vectors/shadowsocks/gen.mjs).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace torvane::crypto {

void Blake3Hash(std::span<const uint8_t> input, std::span<uint8_t> out);
// derive_key(context, key material) into out.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out);

}  // namespace torvane::crypto
