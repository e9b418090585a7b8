/*
 * Packs writes into checksummed chunks and turns incoming chunks back into a plain byte stream.
 * Write cuts the caller's bytes into stored chunks and hands them to the inner connection in one
 * call. Read pulls one chunk at a time, unpacks it through SnappyDecode when it is compressed,
 * checks it with Masked and serves the result from plain_ over as many calls as the caller needs.
 * The two directions share no state and hold separate locks, so a blocked read does not hold up a
 * write.
 */
#include "core/transport/kcp/snappy.h"

#include <array>
#include <cstring>

#include "core/common/net/readfull.h"

namespace torvane::transport::kcp {

namespace {

constexpr size_t kMaxChunk = 65536;  // the most a chunk may unpack to
// A whole chunk: kind 0xff, the 24-bit length 6 in little-endian order, then the six-byte body.
// Write sends all ten bytes, while Read has already consumed the header and compares from offset
// 4.
constexpr uint8_t kStreamId[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

// Built once on first use; initialization of a function-local static is thread-safe, so sessions
// can share the table without a lock.
const std::array<uint32_t, 256>& Table() {
  static const std::array<uint32_t, 256> t = [] {
    std::array<uint32_t, 256> r{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82f63b78u ^ (c >> 1) : c >> 1;
      r[i] = c;
    }
    return r;
  }();
  return t;
}

uint32_t Masked(std::span<const uint8_t> p) {
  const uint32_t c = Crc32c(p);
  // Rotates the checksum right by 15 bits and adds a constant, wrapping modulo 2^32. Reader and
  // writer must both mask, or no chunk would match.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

uint32_t SnappyGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> p) {
  const auto& t = Table();
  // Starts from all ones and returns the complement, so empty input gives 0.
  uint32_t c = 0xffffffffu;
  for (uint8_t b : p) c = t[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

bool SnappyDecode(std::span<const uint8_t> in, size_t max, std::vector<uint8_t>& out) {
  size_t pos = 0;
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    // At most five length bytes are taken, at shifts 0 to 28. For example 0x80 0x02 gives 0 | 2 <<
    // 7 = 256.
    if (pos >= in.size() || shift > 28) return false;
    const uint8_t b = in[pos++];
    len |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  // Checked before the reserve, so the length claimed by the input cannot make it allocate more
  // than max.
  if (len > max) return false;
  out.clear();
  out.reserve(len);
  while (pos < in.size()) {
    const uint8_t tag = in[pos++];
    size_t n = 0, offset = 0;
    switch (tag & 3) {
      case 0: {  // literal
        n = tag >> 2;
        // Values 0 to 59 are the length minus one; 60 to 63 say that one to four little-endian
        // bytes hold it instead. Tag 0xf0 gives 60, so one byte follows; if that is 99, the
        // literal is 100 bytes long.
        if (n >= 60) {
          const size_t extra = n - 59;
          if (pos + extra > in.size()) return false;
          n = 0;
          for (size_t i = 0; i < extra; ++i) n |= static_cast<size_t>(in[pos + i]) << (8 * i);
          pos += extra;
        }
        ++n;
        // pos never exceeds in.size() here, so the subtraction cannot wrap.
        if (n > in.size() - pos || out.size() + n > len) return false;
        out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(pos),
                   in.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
        continue;
      }
      case 1:
        if (pos + 1 > in.size()) return false;
        // A short copy: 4 to 11 bytes, with an 11-bit offset whose top three bits sit in the tag.
        // Tag 0x25 followed by 0x04 means 5 bytes from 260 back.
        n = 4 + ((tag >> 2) & 7);
        offset = static_cast<size_t>(tag >> 5) << 8 | in[pos];
        pos += 1;
        break;
      case 2:
        if (pos + 2 > in.size()) return false;
        n = 1 + (tag >> 2);
        offset = static_cast<size_t>(in[pos]) | static_cast<size_t>(in[pos + 1]) << 8;
        pos += 2;
        break;
      default:
        if (pos + 4 > in.size()) return false;
        n = 1 + (tag >> 2);
        offset = SnappyGet32(in.data() + pos);
        pos += 4;
        break;
    }
    if (offset == 0 || offset > out.size() || out.size() + n > len) return false;
    const size_t from = out.size() - offset;
    // With "ab" written, offset 2 and length 6 give "abababab": later steps read bytes that
    // earlier ones appended, which a block copy would not do.
    for (size_t i = 0; i < n; ++i) out.push_back(out[from + i]);  // copies may overlap
  }
  return out.size() == len;
}

net::IoResult CompStream::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard lock(write_mu_);
  std::vector<uint8_t> buf;
  buf.reserve(p.size() + (p.size() / kMaxChunk + 1) * 8 + sizeof kStreamId);
  if (!sent_id_) buf.insert(buf.end(), std::begin(kStreamId), std::end(kStreamId));
  for (size_t off = 0; off < p.size();) {
    const size_t n = std::min(kMaxChunk, p.size() - off);
    const auto chunk = p.subspan(off, n);
    // The length field counts the four checksum bytes too. A full chunk has 65540, sent as 04 00
    // 01.
    const uint32_t len = static_cast<uint32_t>(n + 4);
    const uint32_t crc = Masked(chunk);
    buf.insert(buf.end(), {0x01, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(crc),
                           static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 24)});
    buf.insert(buf.end(), chunk.begin(), chunk.end());
    off += n;
  }
  auto r = inner_->Write(buf);
  if (r.err) return {0, r.err};
  // Set only after the inner write succeeds, so after a failed first write the identifier goes out
  // again. Read accepts a repeated identifier.
  sent_id_ = true;
  return {p.size(), Error()};
}

net::IoResult CompStream::Read(std::span<uint8_t> p) {
  std::lock_guard lock(read_mu_);
  if (p.empty()) return {};
  std::vector<uint8_t> body;
  while (plain_off_ == plain_.size()) {
    // Format errors stick: the position in the stream can no longer be relied on, so later calls
    // return the same error.
    if (read_err_) return {0, read_err_};
    uint8_t h[4];
    if (auto r = net::ReadFull(*inner_, h); r.err) {
      // An end between chunks is a normal EOF; an end after one to three header bytes is a
      // truncated stream.
      if (r.n > 0 && Is(r.err, errors::EOF_)) return {0, errors::UnexpectedEOF};
      return {0, r.err};
    }
    const size_t len = static_cast<size_t>(h[1]) | static_cast<size_t>(h[2]) << 8 |
                       static_cast<size_t>(h[3]) << 16;
    const uint8_t kind = h[0];
    if (kind >= 0x02 && kind <= 0x7f) {
      read_err_ = Error::New("snappy: unsupported chunk");
      continue;
    }
    // Data chunks unpack to at most 65536 bytes; a compressed body is never much longer.
    if ((kind == 0x00 || kind == 0x01) && (len < 4 || len > kMaxChunk + kMaxChunk / 6 + 40)) {
      read_err_ = Error::New("snappy: corrupt input");
      continue;
    }
    // The fixed length guarantees that the comparison below has six bytes to read.
    if (kind == 0xff && len != 6) {
      read_err_ = Error::New("snappy: corrupt input");
      continue;
    }
    // The buffer is capped at 76498 bytes although a length can reach 16 MiB. A skippable chunk of
    // 200000 bytes is drained as 76498, 76498 and 47004.
    body.resize(std::min<size_t>(len, kMaxChunk + kMaxChunk / 6 + 40));
    if (kind >= 0x80 && kind != 0xff) {  // skippable: drained in pieces
      for (size_t left = len; left > 0;) {
        const size_t n = std::min(left, body.size());
        if (auto r = net::ReadFull(*inner_, std::span(body).first(n)); r.err)
          return {0, Is(r.err, errors::EOF_) ? errors::UnexpectedEOF : r.err};
        left -= n;
      }
      continue;
    }
    if (auto r = net::ReadFull(*inner_, body); r.err)
      return {0, Is(r.err, errors::EOF_) ? errors::UnexpectedEOF : r.err};
    if (kind == 0xff) {
      if (std::memcmp(body.data(), kStreamId + 4, 6) != 0)
        read_err_ = Error::New("snappy: corrupt input");
      continue;
    }
    const uint32_t crc = SnappyGet32(body.data());
    const auto data = std::span<const uint8_t>(body).subspan(4);
    plain_off_ = 0;  // the last chunk is spent; whatever happens next starts afresh
    if (kind == 0x00) {
      if (!SnappyDecode(data, kMaxChunk, plain_)) {
        read_err_ = Error::New("snappy: corrupt input");
        plain_.clear();
        continue;
      }
    } else {
      plain_.assign(data.begin(), data.end());
    }
    if (Masked(plain_) != crc) {
      read_err_ = Error::New("snappy: corrupt input");
      // Emptying plain_ keeps the loop condition true, so the next pass returns the error and the
      // unverified bytes never reach the caller.
      plain_.clear();
    }
  }
  // Serves at most what is left of the current chunk, so a read may be short; the rest waits for
  // the next call.
  const size_t n = std::min(p.size(), plain_.size() - plain_off_);
  std::memcpy(p.data(), plain_.data() + plain_off_, n);
  plain_off_ += n;
  return {n, Error()};
}

}  // namespace torvane::transport::kcp
