#pragma once
// Exact reads over a stream connection: read until the span is full. An end of stream before the
// first byte gives errors::EOF_, an end in the middle gives errors::UnexpectedEOF.
#include <cstdint>
#include <span>

#include "core/common/net/conn.h"

namespace torvane::net {

// Fills p completely; returns the count read with the error that stopped it.
IoResult ReadFull(Conn& conn, std::span<uint8_t> p);

}  // namespace torvane::net
