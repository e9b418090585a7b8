/*
 * Carries UDP datagrams over one ordered stream by putting both lengths and the address ahead of
 * each payload. One header reader serves the free read function, which allocates the payload, and
 * the packet connection, which fills the caller's buffer. Nothing in the stream marks where a
 * frame starts, so a reader has to consume a frame's payload even when it cannot deliver it, or
 * the next header would be read from payload bytes.
 */
#include "core/transport/sudoku/uot.h"

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/log/log.h"
#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/protocol.h"

namespace torvane::transport::sudoku {
namespace {

struct Head {
  std::string address;
  size_t length = 0;
};

// An end of stream reported for the four header bytes is passed on unchanged; inside the address
// it becomes UnexpectedEOF, because a frame has already begun.
Result<Head> ReadHead(net::Conn& r) {
  uint8_t h[4];
  if (auto e = net::ReadFull(r, h); e.err) return e.err;
  // Big-endian: the bytes 0x01 0x02 give 258.
  const size_t alen = static_cast<size_t>(h[0]) << 8 | h[1];
  const size_t plen = static_cast<size_t>(h[2]) << 8 | h[3];
  if (alen == 0) return Errorf("invalid address length: %d", alen);
  std::vector<uint8_t> addr(alen);
  if (auto e = net::ReadFull(r, addr); e.err)
    return Is(e.err, errors::EOF_) ? errors::UnexpectedEOF : e.err;
  auto dec = DecodeAddress(addr);
  if (!dec.ok()) return Errorf("decode address: %w", dec.error());
  return Head{dec->first, plen};
}

// Reads and drops n bytes in chunks; 5000 bytes take one chunk of 4096 and one of 904.
Error Skip(net::Conn& r, size_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    size_t k = std::min(n, sizeof buf);
    if (auto e = net::ReadFull(r, {buf, k}); e.err)
      return Is(e.err, errors::EOF_) ? errors::UnexpectedEOF : e.err;
    n -= k;
  }
  return {};
}

}  // namespace

Error WriteDatagram(net::Conn& w, std::string_view address, std::span<const uint8_t> payload) {
  auto addr = EncodeAddress(address);
  if (!addr.ok()) return Errorf("encode address: %w", addr.error());
  // Both sizes must fit two bytes, and they are checked before the first write, so a refused
  // datagram leaves the stream untouched.
  if (addr->empty() || addr->size() > 65535) return Errorf("address too long: %d", addr->size());
  if (payload.size() > 65535) return Errorf("payload too large: %d", payload.size());
  const uint8_t h[4] = {static_cast<uint8_t>(addr->size() >> 8), static_cast<uint8_t>(addr->size()),
                        static_cast<uint8_t>(payload.size() >> 8),
                        static_cast<uint8_t>(payload.size())};
  if (Error e = WriteFull(w, h)) return e;
  if (Error e = WriteFull(w, *addr)) return e;
  if (payload.empty()) return {};
  return WriteFull(w, payload);
}

Result<Datagram> ReadDatagram(net::Conn& r) {
  auto head = ReadHead(r);
  if (!head.ok()) return head.error();
  Datagram d{head->address, std::vector<uint8_t>(head->length)};
  if (!d.payload.empty()) {
    if (auto e = net::ReadFull(r, d.payload); e.err)
      return Is(e.err, errors::EOF_) ? errors::UnexpectedEOF : e.err;
  }
  return d;
}

IoResult UoTPacketConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  for (;;) {
    auto head = ReadHead(*conn_);
    if (!head.ok()) return {0, head.error()};
    auto ap = net::AddrPort::Parse(head->address);
    // Tested before the address result, so an oversized datagram gives ShortBuffer even if its
    // address does not parse. The payload is skipped first, so the next call starts at a header.
    if (p.size() < head->length) {
      if (Error e = Skip(*conn_, head->length)) return {0, e};
      return {0, errors::ShortBuffer};
    }
    if (!ap.ok()) {
      if (Error e = Skip(*conn_, head->length)) return {0, e};
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address %s: %v", head->address,
                   ap.error());
      continue;
    }
    if (head->length > 0) {
      if (auto e = net::ReadFull(*conn_, p.first(head->length)); e.err)
        return {0, Is(e.err, errors::EOF_) ? errors::UnexpectedEOF : e.err};
    }
    from = net::Addr::UDP(net::AddrPort(ap->Addr().Unmap(), ap->Port()));
    return {head->length, {}};
  }
}

IoResult UoTPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  if (!to.IsValid()) return {0, Error::New("address is nil")};
  // A datagram goes out in up to three writes; the lock keeps concurrent senders from mixing their
  // frames.
  std::lock_guard lock(write_mu_);
  if (Error e = WriteDatagram(*conn_, to.String(), p)) return {0, e};
  return {p.size(), {}};
}

}  // namespace torvane::transport::sudoku
