/*
 * Turns a byte stream or datagrams into authenticated, padded frames and back, with one Protocol
 * implementation per family. PickProtocol builds a long-lived template; its StreamConn or
 * PacketConn hands a connection its own state, except origin and, for datagrams, auth_sha1_v4,
 * which return it unwrapped. Conn then sends writes through Encode and gathers reads until Decode
 * yields data, while PacketConn treats each datagram alone. The first Encode on a stream sends the
 * auth header, and its order matters, because frame counters, hashes and key streams carry on from
 * one frame to the next. Connections from one template share AuthData, which numbers them.
 */
#include "core/transport/ssr/protocol/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/pool.h"
#include "core/common/utils/fastrand.h"
#include "core/log/log.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/shadowsocks/primitives.h"

namespace torvane::transport::ssr::protocol {

using tools::LE16;
using tools::PutLE16;
using tools::PutLE32;
using utils::FastRandom64;
using utils::FastRandomN;

const Error ErrAuthSHA1v4CRC32 = Error::Sentinel("auth_sha1_v4 decode data wrong crc32");
const Error ErrAuthSHA1v4Length = Error::Sentinel("auth_sha1_v4 decode data wrong length");
// The crc32 covers only the two length bytes, so a bad length is caught early; the adler32 covers
// the whole frame and is checked once it has all arrived.
const Error ErrAuthSHA1v4Adler32 = Error::Sentinel("auth_sha1_v4 decode data wrong adler32");
// The mac error is for the 2-byte tag over the length field; the checksum error is for the 4-byte
// tag that ends a frame or a packet.
const Error ErrAuthAES128MAC = Error::Sentinel("auth_aes128 decode data wrong mac");
const Error ErrAuthAES128Length = Error::Sentinel("auth_aes128 decode data wrong length");
const Error ErrAuthAES128Checksum = Error::Sentinel("auth_aes128 decode data wrong checksum");
const Error ErrAuthChainLength = Error::Sentinel("auth_chain decode data wrong length");
// Also returned when bytes arrive before this side has sent its auth header.
const Error ErrAuthChainChecksum = Error::Sentinel("auth_chain decode data wrong checksum");
// Returned by the chain decoder when the computed padding length is negative.
const Error ErrSSRCrashingBlocked = Error::Sentinel("ssr crashing blocked");

namespace {

// The reads of the stream wrapper.
constexpr size_t kReadSize = 32768;

Error RandomFill(std::span<uint8_t> out) { return shadowsocks::RandomBytes(out); }

void AppendRandom(Bytes& out, size_t n) {
  // An index rather than a pointer, because resize may move the storage.
  const size_t at = out.size();
  out.resize(at + n);
  (void)RandomFill(std::span(out).subspan(at, n));
}

Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  tools::Append(out, b);
  return out;
}

// The frame key of the aes128 and chain protocols: the user key and a counter (LE32).
Bytes FrameKey(std::span<const uint8_t> user_key, uint32_t id) {
  Bytes k(user_key.begin(), user_key.end());
  // The counter goes after the key, low byte first: id 1 adds 01 00 00 00. A different id for each
  // frame means a replayed or reordered frame fails its tag.
  k.resize(k.size() + 4);
  PutLE32(k.data() + user_key.size(), id);
  return k;
}

// Moves the remaining bytes to the front, so pointers into b are stale afterwards; the decode
// loops fetch data() again on each pass.
void Drop(Bytes& b, size_t n) { b.erase(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); }

Error WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto r = c.Write(b);
  if (r.err) return r.err;
  // A frame cut short would leave the other end out of step, so a partial write counts as a
  // failure even when the connection reports no error.
  if (r.n != b.size()) return errors::ShortWrite;
  return Error();
}

// --- the wrappers ---

class Conn final : public net::ConnWrapper {
 public:
  Conn(net::ConnPtr c, std::unique_ptr<Protocol> p) : ConnWrapper(std::move(c)), p_(std::move(p)) {}

  // Reads until whole frames gave data (a frame cut by the end of a read waits for the rest):
  // never 0 bytes without an error. A broken frame is the error of the read after the data of
  // the frames before it.
  net::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      // Decoded bytes are served before anything else, so a small p drains one decode over several
      // calls without touching the inner connection.
      if (off_ < decoded_.size()) {
        const size_t n = std::min(p.size(), decoded_.size() - off_);
        std::memcpy(p.data(), decoded_.data() + off_, n);
        off_ += n;
        if (off_ == decoded_.size()) {
          decoded_.clear();
          off_ = 0;
        }
        return {n, Error()};
      }
      // Once set, broken_ is returned on every later read and Decode is not called again, so the
      // raw mode a protocol enters after a bad frame is not reached through this class.
      if (broken_) return {0, broken_};
      pool::Buffer in = pool::Get(kReadSize);
      auto r = inner_->Read(in.span());
      if (r.n == 0 && r.err) return {0, r.err};
      // New bytes join the tail of the cut frame that Decode left behind last time.
      undecoded_.insert(undecoded_.end(), in.data(), in.data() + r.n);
      if (Error e = p_->Decode(decoded_, undecoded_)) broken_ = e;
      // When data was decoded, the inner error is not returned here: the loop hands the data over
      // first, and a later read asks the inner connection again. A decode error takes precedence
      // over the inner one.
      if (r.err && decoded_.empty()) return {0, broken_ ? broken_ : r.err};
    }
  }

  // One write of the frames; a zero-length write sends nothing.
  net::IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    Bytes out;
    out.reserve(p.size() + p.size() / 8 + 1100);
    if (Error e = p_->Encode(out, p)) return {0, e};
    // The whole output goes out in one call, and the caller is told the plain size, not the framed
    // one.
    if (Error e = WriteAll(*inner_, out)) return {0, e};
    return {p.size(), Error()};
  }

  std::optional<bool> NeedHandshake() const override { return std::nullopt; }

 private:
  std::unique_ptr<Protocol> p_;
  Bytes decoded_, undecoded_;
  size_t off_ = 0;
  Error broken_;
};

// Datagrams are self-contained, so unlike Conn nothing is buffered between calls, and a bad packet
// gives an error for that packet only.
class PacketConn final : public net::packet::EnhanceWrapper {
 public:
  PacketConn(net::packet::EnhancePacketConnPtr pc, std::unique_ptr<Protocol> p)
      : EnhanceWrapper(std::move(pc)), p_(std::move(p)) {}

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    Bytes out;
    // Room for the largest addition made here, by the chain protocols: up to 126 bytes of padding,
    // 3 random bytes, 4 of user id and 1 check byte, 134 in all.
    out.reserve(p.size() + 160);
    if (Error e = p_->EncodePacket(out, p)) return {0, e};
    return {p.size(), inner_->WriteTo(out, to).err};
  }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    // The packet lands in the caller's buffer as it came, so p needs room for the padding and tags
    // as well as the data.
    auto r = inner_->ReadFrom(p, from);
    if (r.err) return r;
    auto data = p_->DecodePacket(p.first(r.n));
    if (!data.ok()) return {r.n, data.error()};
    // DecodePacket returns a view into the same buffer, which may overlap the destination; hence
    // memmove rather than memcpy.
    std::memmove(p.data(), data->data(), data->size());
    return {data->size(), Error()};
  }

  net::packet::WaitReadResult WaitReadFrom() override {
    auto r = inner_->WaitReadFrom();
    if (r.err) return r;
    auto data = p_->DecodePacket(r.data.span());
    if (!data.ok()) return {pool::Buffer(), r.addr, data.error()};
    const size_t n = data->size();
    // Move first, then shrink: the view may start later in the buffer than the n bytes that are
    // kept.
    std::memmove(r.data.data(), data->data(), n);
    r.data.resize(n);
    return r;
  }

  // Reads and writes have to pass through the Protocol; going straight to the inner connection
  // would skip the framing.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::unique_ptr<Protocol> p_;
};

// --- origin ---

class Origin final : public Protocol {
 public:
  // Takes everything at once, so no bytes wait in undecoded and no error arises.
  Error Decode(Bytes& decoded, Bytes& undecoded) override {
    tools::Append(decoded, undecoded);
    undecoded.clear();
    return Error();
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> packet) override { return packet; }
  Error Encode(Bytes& out, std::span<const uint8_t> data) override {
    tools::Append(out, data);
    return Error();
  }
  Error EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    tools::Append(out, data);
    return Error();
  }
  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) override {
    return pc;
  }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t>) override { return c; }
};

// --- auth_sha1_v4 ---

size_t SHA1v4RandLength(size_t n) {
  // The larger the payload, the less padding. None past 1200 also keeps a full 8100-byte chunk at
  // 8109 bytes, below the 8191 that Decode accepts.
  if (n > 1200) return 0;
  if (n > 400) return FastRandomN(256);
  return FastRandomN(512);
}

// Frame: big-endian length (2), low half of its CRC32 (2), padding, data, Adler32 (4). The first
// frame sent has its own layout, made by PackAuthData.
class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(std::shared_ptr<const Base> base)
      : base_(std::move(base)), auth_(std::make_shared<AuthData>()) {}

  Error Decode(Bytes& decoded, Bytes& undecoded) override {
    if (raw_trans_) {
      tools::Append(decoded, undecoded);
      undecoded.clear();
      return Error();
    }
    // Each pass takes one whole frame. A frame that is still incomplete stays in undecoded and is
    // checked again from its first byte on the next call.
    while (undecoded.size() >= 5) {
      const uint8_t* b = undecoded.data();
      if (LE16(b + 2) != static_cast<uint16_t>(tools::CRC32({b, 2}))) {
        undecoded.clear();
        return ErrAuthSHA1v4CRC32;
      }
      const size_t t = size_t(b[0]) << 8 | b[1];
      // The total counts the whole frame, header and checksum included. The lower limit also
      // guarantees that b[5] and b[6] exist when the padding marker is read below.
      if (t < 7 || t > 8191) return Raw(undecoded, ErrAuthSHA1v4Length);
      if (undecoded.size() < t) return Error();
      if (tools::LE32(b + t - 4) != tools::Adler32({b, t - 4}))
        return Raw(undecoded, ErrAuthSHA1v4Adler32);
      // Both marker forms count themselves, so 4 plus the value is where data starts. With 5 bytes
      // of padding b[4] is 6 and data starts at 10; with 200 the marker is FF 00 CB (203) and data
      // starts at 207.
      const size_t start = b[4] == 0xFF ? 4 + (size_t(b[5]) << 8 | b[6]) : 4 + b[4];
      // Padding must not run into the checksum. A start equal to t - 4 is allowed and is a frame
      // without data.
      if (start > t - 4) return Raw(undecoded, ErrAuthSHA1v4Length);
      decoded.insert(decoded.end(), b + start, b + t - 4);
      Drop(undecoded, t);
    }
    return Error();
  }

  // This protocol frames streams only; datagrams pass unchanged both ways.
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> packet) override { return packet; }

  Error Encode(Bytes& out, std::span<const uint8_t> data) override {
    if (!has_sent_header_) {
      // The first write is split: its leading bytes travel inside the auth frame, and what is left
      // follows as ordinary frames in the same output.
      const size_t h = GetDataLength(data);
      PackAuthData(out, data.first(h));
      has_sent_header_ = true;
      data = data.subspan(h);
    }
    // Chunks of 8100 leave room for framing under the 8191 limit on a frame.
    while (data.size() > 8100) {
      PackData(out, data.first(8100));
      data = data.subspan(8100);
    }
    if (!data.empty()) PackData(out, data);
    return Error();
  }

  Error EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    tools::Append(out, data);
    return Error();
  }
  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) override {
    return pc;
  }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) override {
    // A fresh object has no header sent and is not raw. It then takes over this object's AuthData,
    // so that connection ids keep rising across connections instead of starting anew in each.
    auto p = std::make_unique<AuthSHA1V4>(base_);
    p->auth_ = auth_;
    p->conn_ = auth_->Next();
    // Copied because the span may not outlive this call, while the first write, which needs the iv
    // for its HMAC key, comes later.
    p->iv_.assign(iv.begin(), iv.end());
    return NewConn(std::move(c), std::move(p));
  }

 private:
  // A broken frame: what is buffered goes, and the rest passes raw (the caller closes).
  Error Raw(Bytes& undecoded, Error e) {
    raw_trans_ = true;
    undecoded.clear();
    return e;
  }

  void PackData(Bytes& out, std::span<const uint8_t> d) {
    const size_t r = SHA1v4RandLength(d.size());
    // 9 is length 2, crc 2, marker 1 and checksum 4; from 128 bytes of padding on, the marker
    // takes 3. So 100 data bytes with 5 of padding make 114, with 200 they make 311.
    const size_t t = d.size() + r + (r >= 128 ? 11 : 9);
    // out may already hold earlier frames of the same write, so each checksum starts at this
    // frame's offset.
    const size_t at = out.size();
    out.push_back(static_cast<uint8_t>(t >> 8));
    out.push_back(static_cast<uint8_t>(t));
    const uint32_t crc = tools::CRC32(std::span(out).subspan(at, 2));
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    PackRandData(out, r, false);
    tools::Append(out, d);
    // Computed before the resize, so it covers the frame up to but not including its own 4 bytes.
    const uint32_t adler = tools::Adler32(std::span(out).subspan(at));
    out.resize(out.size() + 4);
    PutLE32(out.data() + out.size() - 4, adler);
  }

  void PackAuthData(Bytes& out, std::span<const uint8_t> d) {
    const size_t r = SHA1v4RandLength(d.size() + 12);
    // 29 is length 2, crc 4, marker 1, auth data 12 and HMAC 10; the long marker adds 2.
    const size_t t = d.size() + r + (r >= 128 ? 31 : 29);
    const size_t at = out.size();
    out.push_back(static_cast<uint8_t>(t >> 8));
    out.push_back(static_cast<uint8_t>(t));
    // The CRC input is the length, the protocol name and the key. It is built in a separate buffer
    // because only the length is sent.
    Bytes salted(out.end() - 2, out.end());
    const std::string_view name = "auth_sha1_v4";
    salted.insert(salted.end(), name.begin(), name.end());
    tools::Append(salted, base_->Key);
    out.resize(out.size() + 4);
    PutLE32(out.data() + out.size() - 4, tools::CRC32(salted));
    PackRandData(out, r, false);
    conn_.PutAuthData(out, base_->Now());
    tools::Append(out, d);
    // Keyed by iv and cipher key together, so the tag holds for this connection only. It covers
    // the whole frame so far, and 10 of its 20 bytes are sent.
    const auto mac = tools::HmacSHA1(Concat(iv_, base_->Key), std::span(out).subspan(at));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  std::shared_ptr<const Base> base_;
  std::shared_ptr<AuthData> auth_;
  AuthData::Copy conn_;
  Bytes iv_;
  bool has_sent_header_ = false;
  bool raw_trans_ = false;
};

// --- the user of a protocol parameter ---

// "id:key": the decimal user id (LE32) and the key through digest (none: the bytes as they
// are). Without a usable one, the cipher key and a random id.
template <class Digest>
std::shared_ptr<const UserData> InitUserData(const Base& base, std::string_view salt,
                                             Digest digest) {
  auto u = std::make_shared<UserData>();
  // Without a colon the parameter is ignored silently; the warning below is for an id that is
  // present but unusable.
  const size_t colon = base.Param.find(':');
  if (colon != std::string::npos) {
    const std::string_view id = std::string_view(base.Param).substr(0, colon);
    std::string_view key = std::string_view(base.Param).substr(colon + 1);
    // Anything after a second colon is dropped: "12:pw:x" gives id 12 and key "pw".
    key = key.substr(0, key.find(':'));
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    // The whole id must parse into 32 bits. "12a" stops early, "4294967296" is out of range and ""
    // has no digits; all of them lead to the fallback below.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", salt);
    } else {
      PutLE32(u->UserID.data(), n);
      u->UserKey = digest(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    }
  }
  // Reached without a usable id, and also when digest gives nothing back, as the chain protocols'
  // plain copy does for an empty key; the parsed id is then replaced too.
  if (u->UserKey.empty()) {
    u->UserKey = base.Key;
    (void)RandomFill(u->UserID);
  }
  return u;
}

// --- auth_aes128_md5 and auth_aes128_sha1 ---

struct AES128Function {
  // The protocol name. It also goes into the derivation of the key that encrypts the auth block,
  // so the md5 and sha1 variants get different keys.
  std::string_view salt;
  bool sha1 = false;
  // Keeps the first n bytes of the HMAC. n must not exceed the digest, 16 bytes for MD5 and 20 for
  // SHA1; the callers here use 2, 4 and 6.
  Bytes Mac(std::span<const uint8_t> key, std::span<const uint8_t> data, size_t n) const {
    if (sha1) {
      auto m = tools::HmacSHA1(key, data);
      return Bytes(m.begin(), m.begin() + static_cast<ptrdiff_t>(n));
    }
    auto m = tools::HmacMD5(key, data);
    return Bytes(m.begin(), m.begin() + static_cast<ptrdiff_t>(n));
  }
  Bytes Digest(std::span<const uint8_t> data) const {
    if (sha1) {
      auto d = tools::SHA1Sum(data);
      return Bytes(d.begin(), d.end());
    }
    auto d = tools::MD5Sum(data);
    return Bytes(d.begin(), d.end());
  }
};

size_t TrapezoidRandom(int64_t max, double d) {
  if (max <= 0) return 0;
  // 53 random bits scaled by 2^-53 give a value from 0 up to but not including 1, so the uniform
  // result stays below max.
  const double r = static_cast<double>(FastRandom64() & ((uint64_t(1) << 53) - 1)) * 0x1p-53;
  double x = r;
  if (d > 0.000001) {
    const double a = 1 - d;
    // The root of d*x*x + (1-d)*x = r, which leans the draw towards larger values. With d 0.3 and
    // r 0.5, x is about 0.573, so a max of 100 gives 57 instead of 50.
    x = (std::sqrt(a * a + 4 * d * r) - a) / (2 * d);
  }
  return static_cast<size_t>(static_cast<double>(max) * x);
}

// Frame: little-endian length (2), tag of the length (2), padding, data, tag of the frame (4).
// Both tags are keyed by the user key and the frame's number, counted separately for each
// direction.
class AuthAES128 final : public Protocol {
 public:
  AuthAES128(std::shared_ptr<const Base> base, AES128Function f)
      : base_(std::move(base)), f_(f), auth_(std::make_shared<AuthData>()) {
    user_ =
        InitUserData(*base_, f_.salt, [this](std::span<const uint8_t> k) { return f_.Digest(k); });
  }

  Error Decode(Bytes& decoded, Bytes& undecoded) override {
    if (raw_trans_) {
      tools::Append(decoded, undecoded);
      undecoded.clear();
      return Error();
    }
    while (undecoded.size() > 4) {
      // recv_id_ moves on only after the full tag matches, so a frame that is still incomplete is
      // checked again under the same key on the next call.
      const Bytes key = FrameKey(user_->UserKey, recv_id_);
      const uint8_t* b = undecoded.data();
      if (std::memcmp(f_.Mac(key, {b, 2}, 2).data(), b + 2, 2) != 0) {
        undecoded.clear();
        return ErrAuthAES128MAC;
      }
      const size_t t = LE16(b);
      if (t < 7 || t > 8191) return Raw(undecoded, ErrAuthAES128Length);
      if (undecoded.size() < t) return Error();
      if (std::memcmp(f_.Mac(key, {b, t - 4}, 4).data(), b + t - 4, 4) != 0)
        return Raw(undecoded, ErrAuthAES128Checksum);
      ++recv_id_;
      // Same marker rule as in auth_sha1_v4, but the long form is little-endian.
      const size_t start = b[4] == 0xFF ? 4 + size_t(LE16(b + 5)) : 4 + size_t(b[4]);
      if (start > t - 4) return Raw(undecoded, ErrAuthAES128Length);
      decoded.insert(decoded.end(), b + start, b + t - 4);
      Drop(undecoded, t);
    }
    return Error();
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> p) override {
    if (p.size() < 4) return ErrAuthAES128Length;
    // The two directions differ: received packets are tagged with the cipher key and carry no user
    // id, while EncodePacket adds the id and tags with the user key.
    if (std::memcmp(f_.Mac(base_->Key, p.first(p.size() - 4), 4).data(), p.data() + p.size() - 4,
                    4) != 0)
      return ErrAuthAES128Checksum;
    return p.first(p.size() - 4);
  }

  Error Encode(Bytes& out, std::span<const uint8_t> data) override {
    // The size of the whole write, taken before it is split, because the padding choice depends on
    // it as well as on the size of each frame.
    const size_t full = data.size();
    if (!has_sent_header_) {
      const size_t h = GetDataLength(data);
      if (h > 0) {
        if (Error e = PackAuthData(out, data.first(h))) {
          // Drops partial output, so that after a failure no half header is left for a caller to
          // send. has_sent_header_ stays false, and the next write tries again.
          out.clear();
          return e;
        }
      }
      has_sent_header_ = true;
      data = data.subspan(h);
    }
    while (data.size() > 8100) {
      PackData(out, data.first(8100), full);
      data = data.subspan(8100);
    }
    if (!data.empty()) PackData(out, data, full);
    return Error();
  }

  Error EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    // The tag covers the data and the user id after it, but not what out held before.
    const size_t at = out.size();
    tools::Append(out, data);
    tools::Append(out, user_->UserID);
    const Bytes mac = f_.Mac(user_->UserKey, std::span(out).subspan(at), 4);
    tools::Append(out, mac);
    return Error();
  }

  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) override {
    return NewPacketConn(std::move(pc), Copy());
  }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) override {
    auto p = Copy();
    // Takes the client and connection id now, in the order connections are made; the header that
    // carries them goes out with the first write.
    p->conn_ = auth_->Next();
    p->iv_.assign(iv.begin(), iv.end());
    return NewConn(std::move(c), std::move(p));
  }

  // The padding length of a data frame of len bytes in a write of full bytes.
  size_t RandDataLengthForPackData(size_t len, size_t full) const {
    // Large writes get no padding at all, which saves overhead on bulk transfers.
    if (static_cast<int64_t>(full) >= 32768 - base_->Overhead) return 0;
    // The space left up to 1451 bytes of data and padding. 1000 data bytes leave 451 and take a
    // plain draw; 500 leave 951 and go to TrapezoidRandom.
    const int64_t rev = 1451 - static_cast<int64_t>(len);
    if (rev == 0) return 0;
    if (rev < 0) {
      // Past 1451 the goal becomes 2911: 2000 data bytes give rev -549 and a limit of 911. From
      // 2911 on, only a small draw is added.
      if (rev > -1460) return TrapezoidRandom(rev + 1460, -0.3);
      return FastRandomN(32);
    }
    if (len > 900) return FastRandomN(static_cast<uint64_t>(rev));
    return TrapezoidRandom(rev, -0.3);
  }

 private:
  std::unique_ptr<AuthAES128> Copy() const {
    auto p = std::unique_ptr<AuthAES128>(new AuthAES128(*this));
    // The copy constructor shares AuthData and the user through their pointers, but the state of a
    // stream has to start over: no header sent, and frame numbers from 1 in both directions.
    p->has_sent_header_ = p->raw_trans_ = false;
    p->pack_id_ = p->recv_id_ = 1;
    return p;
  }
  AuthAES128(const AuthAES128&) = default;

  // A broken frame: what is buffered goes, and the rest passes raw (the caller closes).
  Error Raw(Bytes& undecoded, Error e) {
    raw_trans_ = true;
    undecoded.clear();
    return e;
  }

  void PackData(Bytes& out, std::span<const uint8_t> d, size_t full) {
    const size_t r = RandDataLengthForPackData(d.size(), full);
    const size_t t = d.size() + r + (r >= 128 ? 11 : 9);
    const Bytes key = FrameKey(user_->UserKey, pack_id_);
    const size_t at = out.size();
    out.resize(at + 2);
    PutLE16(out.data() + at, static_cast<uint16_t>(t));
    tools::Append(out, f_.Mac(key, std::span(out).subspan(at, 2), 2));
    PackRandData(out, r, true);
    tools::Append(out, d);
    tools::Append(out, f_.Mac(key, std::span(out).subspan(at), 4));
    ++pack_id_;
  }

  Error PackAuthData(Bytes& out, std::span<const uint8_t> d) {
    // The header frame pads by its own rule and has no marker; the padding length travels inside
    // the encrypted block instead.
    const size_t r = d.size() <= 400 ? FastRandomN(1024) : FastRandomN(512);
    const Bytes mac_key = Concat(iv_, base_->Key);
    Bytes block;
    // Encrypted before anything is appended, so an error leaves out as it was. 35 is random byte
    // 1, tag 6, user id 4, block 16, tag 4 and final tag 4.
    if (Error e = conn_.PutEncryptedData(block, user_->UserKey, f_.salt,
                                         static_cast<uint16_t>(d.size() + r + 35),
                                         static_cast<uint16_t>(r), base_->Now()))
      return e;
    const size_t at = out.size();
    out.push_back(static_cast<uint8_t>(FastRandom64()));
    tools::Append(out, f_.Mac(mac_key, std::span(out).subspan(at, 1), 6));
    const size_t uid_at = out.size();
    tools::Append(out, user_->UserID);
    tools::Append(out, block);
    // The 20 bytes are the user id (4) and the encrypted block (16), which lets them be checked
    // before the padding and data have arrived.
    tools::Append(out, f_.Mac(mac_key, std::span(out).subspan(uid_at, 20), 4));
    AppendRandom(out, r);
    tools::Append(out, d);
    tools::Append(out, f_.Mac(user_->UserKey, std::span(out).subspan(at), 4));
    return Error();
  }

  std::shared_ptr<const Base> base_;
  AES128Function f_;
  std::shared_ptr<AuthData> auth_;
  std::shared_ptr<const UserData> user_;
  AuthData::Copy conn_;
  Bytes iv_;
  bool has_sent_header_ = false;
  bool raw_trans_ = false;
  uint32_t pack_id_ = 1, recv_id_ = 1;
};

// --- auth_chain_a and auth_chain_b ---

uint64_t PosDraw(tools::XorShift128Plus& g, int r) {
  // Picks how many padding bytes go before the data, from 0 to r - 1. r must not be 0; both
  // callers test for that first. The draw continues the generator that RandLength has just seeded,
  // so RandLength must run before it.
  return (g.Next() % 8589934609ull) % static_cast<uint64_t>(r);
}

// Each frame's hash hides the length and seeds the padding of the next, so frames only decode in
// order and with none missing. Frame: masked length (2), data encrypted by RC4 somewhere within
// its padding, and the first 2 bytes of the frame's HMAC.
class AuthChain final : public Protocol {
 public:
  AuthChain(std::shared_ptr<const Base> base, std::string_view salt, bool b)
      : base_(std::move(base)), salt_(salt), b_(b), auth_(std::make_shared<AuthData>()) {
    user_ = InitUserData(*base_, salt_,
                         [](std::span<const uint8_t> k) { return Bytes(k.begin(), k.end()); });
  }

  Error Decode(Bytes& decoded, Bytes& undecoded) override {
    if (raw_trans_) {
      tools::Append(decoded, undecoded);
      undecoded.clear();
      return Error();
    }
    // Nothing comes from the server before the header it answers.
    if (!decrypter_ && !undecoded.empty()) return Raw(undecoded, ErrAuthChainChecksum);
    while (undecoded.size() > 4) {
      const uint8_t* b = undecoded.data();
      // The length is masked with the last two bytes of the previous hash; for the first frame
      // that is the hash PackAuthData left behind.
      const int data_len = LE16(b) ^ LE16(last_server_hash_.data() + 14);
      // The padding length is not sent but computed from the hash and the data length. The
      // generator is reseeded when it is drawn from, so repeating this for an incomplete frame
      // gives the same answer.
      const int r = RandLength(data_len, last_server_hash_, random_server_);
      if (r < 0) return ErrSSRCrashingBlocked;
      const size_t l = static_cast<size_t>(data_len + r);
      if (l > 4095) return Raw(undecoded, ErrAuthChainLength);
      // l counts data and padding; the other 4 bytes are length and tag. With 10 data bytes and 7
      // of padding the frame takes 21 bytes and its tag sits at b + 19.
      if (undecoded.size() < l + 4) return Error();
      const Bytes key = FrameKey(user_->UserKey, recv_id_);
      const auto h = tools::HmacMD5(key, {b, l + 2});
      if (std::memcmp(h.data(), b + l + 2, 2) != 0) return Raw(undecoded, ErrAuthChainChecksum);
      // Replaced only after the tag has matched, so an incomplete frame leaves the chain where it
      // was.
      last_server_hash_ = h;
      // Without data or padding nothing is drawn, just as in PackData. With 7 bytes of padding and
      // a draw of 3, the data starts at 5.
      const size_t pos = data_len == 0 || r == 0 ? 2 : 2 + PosDraw(random_server_, r);
      size_t from = pos;
      size_t n = static_cast<size_t>(data_len);
      Bytes plain(b + pos, b + pos + n);
      // One key stream runs through all the frames, so just the data bytes may pass through it;
      // padding would put it out of step.
      decrypter_->XOR(plain.data(), plain.data(), n);
      // The first frame's first two bytes are not data; a first frame without them is broken.
      if (recv_id_ == 1) {
        if (n < 2) return Raw(undecoded, ErrAuthChainLength);
        from = 2;
      } else {
        from = 0;
      }
      decoded.insert(decoded.end(), plain.begin() + static_cast<ptrdiff_t>(from), plain.end());
      ++recv_id_;
      Drop(undecoded, l + 4);
    }
    return Error();
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> p) override {
    const size_t n = p.size();
    if (n < 9) return ErrAuthChainLength;
    // The last byte is the first byte of an HMAC over all before it, a cheap check made ahead of
    // the key derivation.
    if (tools::HmacMD5(user_->UserKey, p.first(n - 1))[0] != p[n - 1]) return ErrAuthChainChecksum;
    // The 7 bytes before the check byte seed both the padding length and the RC4 key, so each
    // packet can be decoded by itself.
    const auto md5data = tools::HmacMD5(base_->Key, p.subspan(n - 8, 7));
    random_server_.InitFromBin(md5data);
    const size_t r = random_server_.Next() % 127;
    // Keeps the subtraction below from wrapping. A 100-byte packet with 20 of padding holds 72
    // bytes of data.
    if (n - 8 < r) return ErrAuthChainLength;
    const size_t len = n - 8 - r;
    auto rc4 = Rc4(AuthChainRC4Key(user_->UserKey, md5data));
    if (!rc4) return Error::New("auth_chain: RC4 is not available");
    rc4->XOR(p.data(), p.data(), len);
    return p.first(len);
  }

  Error Encode(Bytes& out, std::span<const uint8_t> data) override {
    if (!has_sent_header_) {
      const size_t h = GetDataLength(data);
      if (Error e = PackAuthData(out, data.first(h))) {
        out.clear();
        return e;
      }
      has_sent_header_ = true;
      data = data.subspan(h);
    }
    // Frames of this size get no padding, since both length rules return 0 there, so they stay
    // under the 4095 that Decode allows.
    while (data.size() > 2800) {
      PackData(out, data.first(2800));
      data = data.subspan(2800);
    }
    if (!data.empty()) PackData(out, data);
    return Error();
  }

  Error EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    uint8_t r3[3];
    if (Error e = RandomFill(r3)) return e;
    // Only the 3 random bytes are hashed here, whereas a received packet carries 7; the result
    // gives the padding length, the RC4 key and the mask of the user id.
    const auto md5data = tools::HmacMD5(base_->Key, r3);
    random_client_.InitFromBin(md5data);
    const size_t r = random_client_.Next() % 127;
    auto rc4 = Rc4(AuthChainRC4Key(user_->UserKey, md5data));
    if (!rc4) return Error::New("auth_chain: RC4 is not available");
    const size_t at = out.size();
    tools::Append(out, data);
    // Encrypted in place before the padding is added, so the padding stays as drawn.
    rc4->XOR(out.data() + at, out.data() + at, data.size());
    AppendRandom(out, r);
    out.insert(out.end(), r3, r3 + 3);
    for (int i = 0; i < 4; ++i) out.push_back(user_->UserID[i] ^ md5data[i]);
    out.push_back(tools::HmacMD5(user_->UserKey, std::span(out).subspan(at))[0]);
    return Error();
  }

  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) override {
    return NewPacketConn(std::move(pc), Copy());
  }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) override {
    auto p = Copy();
    p->conn_ = auth_->Next();
    p->iv_.assign(iv.begin(), iv.end());
    // Only the b variant reads these lists, and only for stream frames, so they are made here and
    // not for datagrams. The same key gives the same lists each time.
    if (b_) InitDataSize(base_->Key, p->list_, p->list2_);
    return NewConn(std::move(c), std::move(p));
  }

 private:
  AuthChain(const AuthChain&) = default;
  // A copy starts with no header sent and frame numbers at 1, and still shares AuthData and the
  // user.
  std::unique_ptr<AuthChain> Copy() const {
    auto p = std::unique_ptr<AuthChain>(new AuthChain(*this));
    p->has_sent_header_ = p->raw_trans_ = false;
    p->pack_id_ = p->recv_id_ = 1;
    return p;
  }

  static shadowsocks::KeyStreamPtr Rc4(const Bytes& key) {
    return shadowsocks::NewKeyStream(shadowsocks::StreamKind::Rc4, key, {}, false);
  }

  // A broken frame: what is buffered goes, and the rest passes raw (the caller closes).
  Error Raw(Bytes& undecoded, Error e) {
    raw_trans_ = true;
    undecoded.clear();
    return e;
  }

  int RandLength(int len, std::span<const uint8_t> last_hash, tools::XorShift128Plus& g) const {
    if (b_) return AuthChainBRandLength(len, last_hash, g, list_, list2_, base_->Overhead);
    return AuthChainARandLength(len, last_hash, g);
  }

  Error PackAuthData(Bytes& out, std::span<const uint8_t> d) {
    Bytes block;
    if (Error e = conn_.PutEncryptedData(block, user_->UserKey, salt_,
                                         static_cast<uint16_t>(base_->Overhead), 0, base_->Now()))
      return e;
    uint8_t r4[4];
    if (Error e = RandomFill(r4)) return e;
    // This hash drives the whole opening: 8 bytes are sent as proof, 4 mask the user id, the full
    // value keys both RC4 streams and seeds the first data frame.
    last_client_hash_ = tools::HmacMD5(Concat(iv_, base_->Key), r4);
    encrypter_ = Rc4(AuthChainRC4Key(user_->UserKey, last_client_hash_));
    // Both directions use the same key but separate streams, as each advances at its own pace.
    decrypter_ = Rc4(AuthChainRC4Key(user_->UserKey, last_client_hash_));
    if (!encrypter_ || !decrypter_) return Error::New("auth_chain: RC4 is not available");
    out.insert(out.end(), r4, r4 + 4);
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 8);
    const size_t uid_at = out.size();
    for (int i = 0; i < 4; ++i) out.push_back(user_->UserID[i] ^ last_client_hash_[8 + i]);
    tools::Append(out, block);
    // Sent in part as the tag over the user id and the block (20 bytes), and kept whole as the
    // start of the receiving chain.
    last_server_hash_ = tools::HmacMD5(user_->UserKey, std::span(out).subspan(uid_at, 20));
    out.insert(out.end(), last_server_hash_.begin(), last_server_hash_.begin() + 4);
    // Comes last because it needs the hash and the encrypter set above; it appends the first bytes
    // of data right behind the 36-byte header.
    PackData(out, d);
    return Error();
  }

  void PackData(Bytes& out, std::span<const uint8_t> d) {
    const int len = static_cast<int>(d.size());
    const int r = RandLength(len, last_client_hash_, random_client_);
    const size_t at = out.size();
    out.resize(at + 2);
    // Masked with the hash of the frame before, so the hash must not be replaced until the frame
    // is complete.
    PutLE16(out.data() + at, static_cast<uint16_t>(len ^ LE16(last_client_hash_.data() + 14)));
    auto put_data = [&] {
      const size_t from = out.size();
      tools::Append(out, d);
      encrypter_->XOR(out.data() + from, out.data() + from, d.size());
    };
    // Mirrors the choice in Decode: a position is drawn only when there is both data and padding.
    // A draw on one side alone would make them disagree on where the data starts.
    if (len == 0) {
      AppendRandom(out, static_cast<size_t>(r));
    } else if (r == 0) {
      put_data();
    } else {
      const size_t pos = PosDraw(random_client_, r);
      AppendRandom(out, pos);
      put_data();
      AppendRandom(out, static_cast<size_t>(r) - pos);
    }
    // Covers the masked length, padding and encrypted data. Two bytes are sent as the tag, while
    // the whole value masks and seeds the next frame.
    last_client_hash_ =
        tools::HmacMD5(FrameKey(user_->UserKey, pack_id_), std::span(out).subspan(at));
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 2);
    ++pack_id_;
  }

  std::shared_ptr<const Base> base_;
  std::string_view salt_;
  bool b_;
  std::shared_ptr<AuthData> auth_;
  std::shared_ptr<const UserData> user_;
  AuthData::Copy conn_;
  Bytes iv_;
  bool has_sent_header_ = false;
  bool raw_trans_ = false;
  std::array<uint8_t, 16> last_client_hash_{}, last_server_hash_{};
  // Shared pointers keep the defaulted copy constructor usable. They are empty until PackAuthData
  // fills them, which is how Decode knows that no header was sent.
  std::shared_ptr<shadowsocks::KeyStream> encrypter_, decrypter_;
  tools::XorShift128Plus random_client_, random_server_;
  std::vector<int> list_, list2_;
  uint32_t pack_id_ = 1, recv_id_ = 1;
};

}  // namespace

void PackRandData(Bytes& out, size_t r, bool little_endian) {
  // The short marker reaches at most 128, so it can't be taken for the 0xFF that opens the long
  // form. Padding of 5 writes 06 and 5 bytes; padding of 200 writes FF, then 203 in two bytes,
  // then 200 bytes.
  if (r <= 127) {
    out.push_back(static_cast<uint8_t>(r + 1));
  } else {
    out.push_back(0xFF);
    const size_t v = r + 3;
    if (little_endian) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  AppendRandom(out, r);
}

void AuthData::Copy::PutAuthData(Bytes& out, int64_t unix_time) const {
  // 12 bytes: the time in seconds cut to 32 bits, the client id and the connection id, with both
  // numbers little-endian.
  const size_t at = out.size();
  out.resize(at + 12);
  PutLE32(out.data() + at, static_cast<uint32_t>(unix_time));
  std::memcpy(out.data() + at + 4, ClientID.data(), 4);
  PutLE32(out.data() + at + 8, ConnectionID);
}

Error AuthData::Copy::PutEncryptedData(Bytes& out, std::span<const uint8_t> user_key,
                                       std::string_view salt, uint16_t a, uint16_t b,
                                       int64_t unix_time) const {
  // The same 12 bytes as PutAuthData, then a and b, fill exactly one AES block. The aes128
  // protocols pass the total and padding lengths; the chain protocols pass the overhead and 0.
  uint8_t block[16];
  PutLE32(block, static_cast<uint32_t>(unix_time));
  std::memcpy(block + 4, ClientID.data(), 4);
  PutLE32(block + 8, ConnectionID);
  PutLE16(block + 12, a);
  PutLE16(block + 14, b);
  // The key is derived from text: the user key in Base64 with the protocol name appended,
  // stretched to 16 bytes.
  const std::string pass = tools::Base64(user_key) + std::string(salt);
  const auto key = shadowsocks::core::Kdf(pass, 16);
  uint8_t sealed[16];
  if (Error e = tools::EncryptBlockAES128(key, block, sealed)) {
    log::Warnln("New cipher error: %s", e.Text());
    return e;
  }
  out.insert(out.end(), sealed, sealed + 16);
  return Error();
}

AuthData::Copy AuthData::Next() {
  std::lock_guard lock(mu_);
  // 0 means no id has been drawn yet. Past 0xFF000000 a new client id is drawn and the count
  // restarts low, so the counter never wraps under one client id.
  if (state_.ConnectionID == 0 || state_.ConnectionID > 0xFF000000u) {
    (void)RandomFill(state_.ClientID);
    state_.ConnectionID = static_cast<uint32_t>(FastRandom64() >> 32) & 0xFFFFFF;
  }
  // Counted up after a fresh draw as well, so the returned id is at least 1. The copy is made
  // under the lock, and connections opened at once get different ids.
  ++state_.ConnectionID;
  return state_;
}

size_t GetDataLength(std::span<const uint8_t> data) {
  // The size assumed for the head of the stream when its first byte names no known address type or
  // there are fewer than 2 bytes.
  size_t base = 30;
  if (data.size() >= 2) {
    switch (data[0] & 7) {
      // The length of the leading target address: type 1, IPv4 4 and port 2 make 7; a domain of 11
      // letters takes 1 + 1 + 11 + 2 = 15; IPv6 takes 19.
      case 1: base = 7; break;
      case 3: base = size_t(data[1]) + 4; break;
      case 4: base = 19; break;
      default: break;
    }
  }
  // A random extra keeps the first frame's size from following the address length alone. The cap
  // matters because callers pass the result to first() and subspan().
  return std::min(data.size(), base + FastRandomN(32));
}

void InitDataSize(std::span<const uint8_t> key, std::vector<int>& list, std::vector<int>& list2) {
  tools::XorShift128Plus g;
  // Every draw comes from this one seeded generator, so the order of draws, the count of a list
  // and then its entries, is part of the result.
  g.InitFromBin(key);
  auto fill = [&](std::vector<int>& l, uint64_t count) {
    l.clear();
    for (uint64_t i = 0; i < count; ++i)
      l.push_back(static_cast<int>(g.Next() % 2340 % 2040 % 1440));
    // AuthChainBRandLength searches these lists with lower_bound, which needs them sorted.
    std::sort(l.begin(), l.end());
  };
  // This list gets 4 to 11 entries and the second 8 to 23, each entry between 0 and 1439.
  fill(list, g.Next() % 8 + 4);
  fill(list2, g.Next() % 16 + 8);
}

namespace {
int ByBand(int len, tools::XorShift128Plus& g) {
  // The more data, the smaller the bound: up to 30 bytes of padding above 1300, 126 above 900, 520
  // above 400 and 1020 for the rest.
  if (len > 1300) return static_cast<int>(g.Next() % 31);
  if (len > 900) return static_cast<int>(g.Next() % 127);
  if (len > 400) return static_cast<int>(g.Next() % 521);
  return static_cast<int>(g.Next() % 1021);
}
}  // namespace

int AuthChainARandLength(int len, std::span<const uint8_t> last_hash, tools::XorShift128Plus& g) {
  if (len > 1440) return 0;
  // Reseeding from the hash and the length makes the result depend on nothing drawn earlier, so
  // sender and receiver arrive at the same number.
  g.InitFromBinAndLength(last_hash, len);
  return ByBand(len, g);
}

int AuthChainBRandLength(int len, std::span<const uint8_t> last_hash, tools::XorShift128Plus& g,
                         const std::vector<int>& list, const std::vector<int>& list2,
                         int overhead) {
  if (len >= 1440) return 0;
  g.InitFromBinAndLength(last_hash, len);
  const int need = len + overhead;
  const auto pick = [&](const std::vector<int>& l) -> std::pair<size_t, size_t> {
    // The first entry that can hold need. Going 0 to size - 1 places on from there can pass the
    // end of the list, which means no entry is chosen.
    const size_t pos = static_cast<size_t>(std::lower_bound(l.begin(), l.end(), need) - l.begin());
    // The lists are made when a connection starts; a protocol used before that (or a key that
    // made none) has nothing to pick from, rather than a division by zero.
    if (l.empty()) return {pos, pos};
    return {pos, pos + g.Next() % l.size()};
  };
  const auto [pos, final_index] = pick(list);
  // Pads the frame up to a listed size. With need 104 and a list of 50, 200, 700, 900, pos is 1; a
  // draw of 2 picks 900 and gives 796, while a draw of 3 runs off the end and tries list2.
  if (final_index < list.size()) return list[final_index] - need;
  const auto [pos2, final2] = pick(list2);
  if (final2 < list2.size()) return list2[final2] - need;
  // Past the end of list2, only the largest possible step goes on to the banded draw; any smaller
  // one means no padding.
  if (list2.empty() || final2 < pos2 + list2.size() - 1) return 0;
  (void)pos;
  return ByBand(len, g);
}

Bytes AuthChainRC4Key(std::span<const uint8_t> user_key, std::span<const uint8_t> hash) {
  // Both parts are joined as Base64 text before the derivation. The hash is fresh for each
  // connection or packet, and so is the key.
  return shadowsocks::core::Kdf(tools::Base64(user_key) + tools::Base64(hash), 16);
}

net::ConnPtr NewConn(net::ConnPtr c, std::unique_ptr<Protocol> p) {
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

net::packet::EnhancePacketConnPtr NewPacketConn(net::packet::EnhancePacketConnPtr pc,
                                                std::unique_ptr<Protocol> p) {
  return std::make_shared<PacketConn>(std::move(pc), std::move(p));
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base base) {
  // The bytes this protocol's framing is counted as adding; -1 marks an unknown name. For the
  // chain protocols the 4 are the length and the tag.
  int own = -1;
  if (name == "origin")
    own = 0;
  else if (name == "auth_sha1_v4")
    own = 7;
  else if (name == "auth_aes128_md5" || name == "auth_aes128_sha1")
    own = 9;
  else if (name == "auth_chain_a" || name == "auth_chain_b")
    own = 4;
  if (own < 0) return Errorf("protocol %s not supported", name);
  // Added before the settings are frozen as shared const, since the padding rules and the chain
  // auth block read the sum.
  base.Overhead += own;
  auto b = std::make_shared<const Base>(std::move(base));
  if (name == "origin") return ProtocolPtr(std::make_shared<Origin>());
  if (name == "auth_sha1_v4") return ProtocolPtr(std::make_shared<AuthSHA1V4>(b));
  if (name == "auth_aes128_md5")
    return ProtocolPtr(std::make_shared<AuthAES128>(b, AES128Function{"auth_aes128_md5", false}));
  if (name == "auth_aes128_sha1")
    return ProtocolPtr(std::make_shared<AuthAES128>(b, AES128Function{"auth_aes128_sha1", true}));
  if (name == "auth_chain_a")
    return ProtocolPtr(std::make_shared<AuthChain>(b, "auth_chain_a", false));
  return ProtocolPtr(std::make_shared<AuthChain>(b, "auth_chain_b", true));
}

}  // namespace torvane::transport::ssr::protocol
