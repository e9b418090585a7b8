/*
 * Encodes and parses the bytes that precede and surround multiplexed streams, and wraps
 * connections so that callers see plain data. The preamble comes first on the carrier and tells
 * whether PaddingConn goes around it. On each stream ClientStream joins the request to the first
 * write and takes the answer off before the first read, and StreamPacketConn can then cut the
 * stream into datagrams. Each reader here consumes exactly its own bytes, so the next one starts
 * at the right place.
 */
#include "core/transport/mux/protocol.h"
#include "core/common/net/packet_over_stream.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/common/net/readfull.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::mux {

namespace {

const Error ErrBadPreamble = Error::Sentinel("mux: invalid session request");
const Error ErrBadVersion = Error::Sentinel("mux: unsupported session version");
const Error ErrBadStatus = Error::Sentinel("mux: invalid stream response");

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Keeps the low 16 bits only, so callers hold v to 65535 or less.
void PutBe16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A padding length between 256 and 767 bytes.
size_t PaddingLength() {
  uint16_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  // 65536 is a multiple of 512, so the remainder favors no length. A draw of 1000 leaves 488 and
  // gives 744.
  return 256 + r % 512;
}

// Reads and drops n bytes through a fixed buffer: 2500 bytes go as 1024, 1024 and 452. A stream
// that ends early gives an error.
Error SkipN(net::Conn& c, size_t n) {
  uint8_t scratch[1024];
  while (n > 0) {
    const size_t take = std::min(n, sizeof scratch);
    if (auto r = net::ReadFull(c, std::span(scratch, take)); r.err) return r.err;
    n -= take;
  }
  return Error();
}

// The two directions count their frames separately, and both ends must count alike, since nothing
// on the wire marks the switch to plain bytes. What counts is frames, not calls: a first Write of
// 100,000 bytes makes two, of 65,535 and 34,465 bytes.
class PaddingConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  net::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(read_mu_);
    // Plain reading starts only when the last padded frame has been used up, both its data and its
    // padding.
    if (remain_ == 0 && pad_ == 0 && read_frames_ >= kPaddedFrames) return inner_->Read(p);
    while (remain_ == 0) {
      // Padding is skipped at the start of the next read, so the caller gets a frame's data
      // without waiting for the padding behind it.
      if (pad_ > 0) {
        if (Error e = SkipN(*inner_, pad_)) return {0, e};
        pad_ = 0;
      }
      // Checked again because the padding just skipped may have been that of the last padded
      // frame; what follows has no header.
      if (read_frames_ >= kPaddedFrames) return inner_->Read(p);
      uint8_t h[4];
      if (auto r = net::ReadFull(*inner_, h); r.err) return {0, r.err};
      ++read_frames_;
      // A frame may carry no data at all. The loop then skips its padding and goes on to the next
      // header, instead of returning 0 bytes.
      remain_ = Be16(h);
      pad_ = Be16(h + 2);
    }
    // Limited to the rest of the frame, or padding would be handed out as data.
    auto r = inner_->Read(p.first(std::min(p.size(), remain_)));
    remain_ -= r.n;
    // An end of stream inside a frame's data is a truncation. After the last data byte it stays an
    // ordinary end.
    if (remain_ > 0 && Is(r.err, errors::EOF_)) r.err = errors::UnexpectedEOF;
    return r;
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(write_mu_);
    size_t done = 0;
    // An empty write sends no frame and uses up none of the 16.
    while (write_frames_ < kPaddedFrames && done < p.size()) {
      const size_t take = std::min<size_t>(p.size() - done, 65535);
      const size_t pad = PaddingLength();
      std::vector<uint8_t> frame;
      frame.reserve(4 + take + pad);
      PutBe16(frame, take);
      PutBe16(frame, pad);
      frame.insert(frame.end(), p.begin() + static_cast<ptrdiff_t>(done),
                   p.begin() + static_cast<ptrdiff_t>(done + take));
      frame.resize(frame.size() + pad, 0);
      // Reports the data of finished frames only, as r.n also counts header and padding.
      if (auto r = inner_->Write(frame); r.err) return {done, r.err};
      ++write_frames_;
      done += take;
    }
    if (done == p.size()) return {done, Error()};
    // The part of a large write that is left after the sixteenth frame goes out unpadded in the
    // same call.
    auto r = inner_->Write(p.subspan(done));
    return {done + r.n, r.err};
  }

 private:
  // Separate locks, so a read waiting for data does not hold up writes.
  Mutex read_mu_, write_mu_;
  size_t read_frames_ = 0, write_frames_ = 0;
  size_t remain_ = 0;  // data bytes of the current padded frame not read yet
  size_t pad_ = 0;     // its padding, skipped once the data is read
};

// Either the first Write or the first Read sends the request, and sent_ under mu_ makes sure that
// only one of them does. The request is encoded once, at construction.
class ClientStream final : public net::ConnWrapper {
 public:
  ClientStream(net::ConnPtr inner, StreamRequest request)
      : ConnWrapper(std::move(inner)), request_(EncodeStreamRequest(request)) {}

  net::IoResult Write(std::span<const uint8_t> p) override {
    {
      std::lock_guard lk(mu_);
      if (!sent_) {
        sent_ = true;
        std::vector<uint8_t> first = std::move(request_);
        const size_t head = first.size();
        first.insert(first.end(), p.begin(), p.end());
        auto r = inner_->Write(first);
        // Counts only the caller's bytes. With a 9-byte request (2 of flags, 7 of IPv4 address and
        // port), 12 bytes written means 3 of p.
        if (r.err) return {r.n > head ? r.n - head : 0, r.err};
        return {p.size(), Error()};
      }
    }
    return inner_->Write(p);
  }

  net::IoResult Read(std::span<uint8_t> p) override {
    {
      std::lock_guard lk(read_mu_);
      if (!answered_) {
        // The request must go out before the wait: a caller that reads first would otherwise wait
        // for an answer to a request the server has not seen. read_mu_ is held during the wait but
        // mu_ is not, so writes can go on.
        if (Error e = SendRequest()) return {0, e};
        if (Error e = ReadStreamResponse(*inner_)) return {0, e};
        answered_ = true;
      }
    }
    return inner_->Read(p);
  }

  // Until the answer is consumed, reading the inner stream directly would return status bytes as
  // data. The flag is atomic because it is read here without read_mu_.
  bool ReaderReplaceable() const override { return answered_; }
  bool WriterReplaceable() const override {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::optional<bool> NeedHandshake() const override {
    std::lock_guard lk(mu_);
    return !sent_;
  }

 private:
  Error SendRequest() {
    std::lock_guard lk(mu_);
    if (sent_) return Error();
    sent_ = true;
    return inner_->Write(request_).err;
  }

  mutable Mutex mu_;
  Mutex read_mu_;
  std::vector<uint8_t> request_;
  bool sent_ = false;
  std::atomic<bool> answered_{false};
};

// Datagrams over a stream: [address] length payload.
class StreamPacketConn final : public net::PacketConnOverStream {
 public:
  StreamPacketConn(net::ConnPtr stream, bool packet_addr, net::Addr dest)
      : PacketConnOverStream(std::move(stream)), addr_(packet_addr), dest_(std::move(dest)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::lock_guard lk(read_mu_);
    for (;;) {
      socks5::Addr a;
      if (addr_) {
        auto r = socks5::ReadAddr0(*stream_);
        if (!r.ok()) return {0, r.error()};
        a = *r;
      }
      uint8_t h[2];
      if (auto r = net::ReadFull(*stream_, h); r.err) return {0, r.err};
      const size_t len = Be16(h);
      if (len > p.size()) {
        // Too long for the caller: skipped whole, so the stream stays in step.
        if (Error e = SkipN(*stream_, len)) return {0, e};
        continue;
      }
      if (auto r = net::ReadFull(*stream_, p.first(len)); r.err) return {0, r.err};
      if (!addr_) {
        // Without addresses on the wire, the fixed destination stands in as the sender.
        from = dest_;
      } else if (net::Addr u = a.UDPAddr(); u.IsValid()) {
        from = u;
      } else {
        // An address with no valid UDP form, such as a domain name, is passed on as text.
        from = net::Addr("udp", a.String());
      }
      return {len, Error()};
    }
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    if (p.size() > 65535) return {0, Error::New("mux: datagram longer than 65535 bytes")};
    std::vector<uint8_t> frame;
    if (addr_) {
      socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
      if (a.empty()) return {0, socks5::ErrAddressInvalid};
      frame.assign(a.bytes().begin(), a.bytes().end());
    }
    PutBe16(frame, p.size());
    frame.insert(frame.end(), p.begin(), p.end());
    // The whole frame goes out in one write under the lock, so datagrams from several threads
    // cannot mix.
    std::lock_guard lk(write_mu_);
    auto r = stream_->Write(frame);
    if (r.err) return {0, r.err};
    return {p.size(), Error()};
  }

 private:
  const bool addr_;
  const net::Addr dest_;
  Mutex read_mu_, write_mu_;
};

}  // namespace

// An unpadded smux preamble is the two bytes 0 and 1. With 300 bytes of padding it is 1, 1, 1,
// then 0x01 0x2C and 300 zeros, 305 bytes in all.
std::vector<uint8_t> EncodePreamble(const Preamble& p) {
  std::vector<uint8_t> out{static_cast<uint8_t>(p.padding ? 1 : 0),
                           static_cast<uint8_t>(p.protocol)};
  if (p.padding) {
    out.push_back(1);
    const size_t pad = PaddingLength();
    PutBe16(out, pad);
    out.resize(out.size() + pad, 0);
  }
  return out;
}

Result<Preamble> ReadPreamble(net::Conn& c) {
  uint8_t h[2];
  if (auto r = net::ReadFull(c, h); r.err) return r.err;
  if (h[0] > 1) return ErrBadVersion;
  if (h[1] > static_cast<uint8_t>(Protocol::Yamux)) return ErrBadPreamble;
  Preamble p{static_cast<Protocol>(h[1]), false};
  // Version 0 ends here; reading on for a flag would take a byte that belongs to the session.
  if (h[0] == 0) return p;
  uint8_t flag = 0;
  if (auto r = net::ReadFull(c, std::span(&flag, 1)); r.err) return r.err;
  if (flag > 1) return ErrBadPreamble;
  p.padding = flag == 1;
  if (p.padding) {
    uint8_t l[2];
    if (auto r = net::ReadFull(c, l); r.err) return r.err;
    if (Error e = SkipN(c, Be16(l))) return e;
  }
  return p;
}

net::ConnPtr NewPaddingConn(net::ConnPtr inner) {
  return std::make_shared<PaddingConn>(std::move(inner));
}

std::vector<uint8_t> EncodeStreamRequest(const StreamRequest& r) {
  uint16_t flags = 0;
  if (r.UDP) flags |= kFlagUDP;
  if (r.PacketAddr) flags |= kFlagAddr;
  std::vector<uint8_t> out;
  PutBe16(out, flags);
  out.insert(out.end(), r.Destination.bytes().begin(), r.Destination.bytes().end());
  return out;
}

Result<StreamRequest> ReadStreamRequest(net::Conn& c) {
  uint8_t h[2];
  if (auto r = net::ReadFull(c, h); r.err) return r.err;
  const uint16_t flags = Be16(h);
  // Flags decide how the rest of the stream is laid out, so an unknown one is refused rather than
  // ignored.
  if (flags & ~(kFlagUDP | kFlagAddr)) return Error::New("mux: unknown stream flags");
  auto addr = socks5::ReadAddr0(c);
  if (!addr.ok()) return addr.error();
  StreamRequest r;
  r.Destination = *addr;
  r.UDP = flags & kFlagUDP;
  r.PacketAddr = flags & kFlagAddr;
  return r;
}

// Success is a single 0. An error text is cut to 1024 bytes, so its length takes at most two
// bytes; a length of 300 goes out as 0xAC 0x02, low seven bits first.
std::vector<uint8_t> EncodeStreamResponse(const Error& err) {
  if (!err) return {0};
  std::string msg = err.Text().substr(0, 1024);
  std::vector<uint8_t> out{1};
  // The message length as an unsigned LEB128 number.
  size_t n = msg.size();
  // Runs at least once, so an empty message still gets its length byte of 0.
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(static_cast<uint8_t>(b | (n ? 0x80 : 0)));
  } while (n);
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

Error ReadStreamResponse(net::Conn& c) {
  uint8_t status = 0;
  if (auto r = net::ReadFull(c, std::span(&status, 1)); r.err) return r.err;
  if (status == 0) return Error();
  if (status != 1) return ErrBadStatus;
  size_t len = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b = 0;
    if (auto r = net::ReadFull(c, std::span(&b, 1)); r.err) return r.err;
    // Accepts three length bytes, at shifts 0, 7 and 14. A fourth is an error, which bounds the
    // loop and the shift.
    if (shift > 14) return ErrBadStatus;
    len |= static_cast<size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  // Checked before the string is allocated, so the remote side cannot ask for a large buffer with
  // a few bytes.
  if (len > 4096) return ErrBadStatus;
  std::string msg(len, '\0');
  if (auto r = net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(msg.data()), len)); r.err)
    return r.err;
  return Error::New("remote error: " + msg);
}

net::ConnPtr NewClientStream(net::ConnPtr stream, StreamRequest request) {
  return std::make_shared<ClientStream>(std::move(stream), std::move(request));
}

net::PacketConnPtr NewStreamPacketConn(net::ConnPtr stream, bool packet_addr, net::Addr dest) {
  return std::make_shared<StreamPacketConn>(std::move(stream), packet_addr, std::move(dest));
}

}  // namespace torvane::transport::mux
