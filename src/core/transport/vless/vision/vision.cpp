/*
 * Pads and frames inner traffic while its TLS handshake is being inspected, then lets each
 * direction drop the framing and, where the session qualifies, the outer layer as well. NewConn
 * finds that layer and builds the Conn. Data written and content read feed one shared FilterState,
 * which picks the command of each written frame; the read side follows the peer's commands alone.
 * Each direction has its own lock and flags, so one may already be raw while the other still goes
 * through vless_. filter_mu_ is taken inside the read or write lock, never the other way round.
 */
#include "core/transport/vless/vision/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <typeinfo>

#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/conn.h"
#include "core/log/log.h"

namespace torvane::transport::vless::vision {

const Error ErrNoOuterLayer = Error::Sentinel(
    "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
const Error ErrOuterNotTLS13 = Error::Sentinel("XTLS Vision based on TLS 1.3 outer connection");

namespace {

// Process-wide totals that guard no other data, so relaxed ordering is enough.
std::atomic<uint64_t> g_direct_writes{0};
std::atomic<uint64_t> g_direct_reads{0};

constexpr uint8_t kAppData[3] = {0x17, 0x03, 0x03};
constexpr uint8_t kHandshake[3] = {0x16, 0x03, 0x03};
// The supported_versions extension as a server hello carries it when it selects TLS 1.3: type
// 0x002B, length 2, version 0x0304.
constexpr uint8_t kTLS13Version[6] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};

struct Suite {
  uint16_t id;
  std::string_view name;
};
constexpr Suite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256"},       {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"}, {0x1304, "TLS_AES_128_CCM_SHA256"},
    {0x1305, "TLS_AES_128_CCM_8_SHA256"},
};

// The position of the first occurrence of pattern in data, or npos.
size_t Find(std::span<const uint8_t> data, std::span<const uint8_t> pattern, size_t from = 0) {
  // The size is compared first because the subtraction is unsigned and would wrap for data shorter
  // than the pattern.
  if (data.size() < pattern.size() || from > data.size() - pattern.size())
    return std::string_view::npos;
  auto it = std::search(data.begin() + static_cast<ptrdiff_t>(from), data.end(), pattern.begin(),
                        pattern.end());
  return it == data.end() ? std::string_view::npos : static_cast<size_t>(it - data.begin());
}

bool StartsWith(std::span<const uint8_t> data, std::span<const uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

uint32_t RandomBelow(uint32_t n) {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v % n;
}

// The engine's TLS connection as an outer layer.
class TLSLayer final : public OuterLayer {
 public:
  explicit TLSLayer(std::shared_ptr<tls::Conn> c) : c_(std::move(c)) {}
  std::vector<uint8_t> TakeDecrypted() override { return c_->TakeUnreadPlaintext(); }
  std::vector<uint8_t> TakeUndecrypted() override { return c_->TakeUndecrypted(); }
  net::ConnPtr RawConn() const override { return c_->Raw(); }

 private:
  std::shared_ptr<tls::Conn> c_;
};

}  // namespace

std::string_view CipherSuiteName(uint16_t suite) {
  for (const Suite& s : kSuites)
    if (s.id == suite) return s.name;
  return {};
}

// Suite 0x1305 is in the name table, so it has to be excluded by number. A cipher still at 0,
// because no server hello yielded one, has no name and is refused too.
bool DirectEligible(uint16_t suite) { return suite != 0x1305 && !CipherSuiteName(suite).empty(); }

uint64_t DirectWriteCount() { return g_direct_writes.load(std::memory_order_relaxed); }
uint64_t DirectReadCount() { return g_direct_reads.load(std::memory_order_relaxed); }

// The caller holds filter_mu_. Chunks from both directions draw on the same budget, and once it is
// used up or a verdict is reached, further chunks are ignored.
void FilterState::Filter(std::span<const uint8_t> chunk) {
  if (packets_to_filter <= 0) return;
  --packets_to_filter;
  size_t i = Find(chunk, kHandshake);
  if (i != std::string_view::npos) {
    if (StartsWith(chunk, kHandshake) && chunk.size() > 5) {
      is_tls = true;
      if (chunk[5] == 2) {  // a server hello
        // The record length plus its 5-byte header: length bytes 0x00 0x7A give 127. This is how
        // much of the stream, from the record's start, is still to be searched, possibly over
        // several chunks.
        remaining_server_hello = static_cast<uint16_t>((chunk[3] << 8 | chunk[4]) + 5);
        is_tls12_or_above = true;
        if (chunk.size() - i >= 79 && remaining_server_hello >= 79) {
          // The session ID length sits at offset 43, after the record header (5), handshake header
          // (4), version (2) and random (32). The suite follows the session ID: with 32 bytes of
          // ID it is at offsets 76 and 77, so 78 bytes are needed. If the chunk is shorter, cipher
          // keeps its earlier value.
          const size_t s = chunk[i + 43];
          if (chunk.size() >= i + s + 46)
            cipher = static_cast<uint16_t>(chunk[i + 44 + s] << 8 | chunk[i + 45 + s]);
        }
      }
    }
  } else {
    // Only two bytes are matched here, because a client hello often carries record version 0x0301,
    // which kHandshake does not match. The byte at j + 5 is the handshake type, 1 for a client
    // hello.
    const uint8_t record[2] = {0x16, 0x03};
    size_t j = Find(chunk, record);
    if (j != std::string_view::npos && chunk.size() > j + 5 && chunk[j + 5] == 1) is_tls = true;
  }
  if (remaining_server_hello > 0) {
    // A chunk without a handshake header continues the hello from its first byte. If 127 bytes are
    // due and 100 arrive, all 100 are searched and 27 stay due for the next chunk.
    const size_t start = i == std::string_view::npos ? 0 : i;
    size_t end = start + remaining_server_hello;
    if (end > chunk.size()) {
      remaining_server_hello =
          static_cast<uint16_t>(remaining_server_hello - (chunk.size() - start));
      end = chunk.size();
    } else {
      remaining_server_hello = 0;
    }
    if (Find(chunk.subspan(start, end - start), kTLS13Version) != std::string_view::npos) {
      // With an ineligible suite enable_xtls stays false, so the writer later ends framing with
      // padding-end and remains on the outer connection.
      if (DirectEligible(cipher)) enable_xtls = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d\xEF\xBC\x8C CipherSuite=%s",
                   chunk.size(), CipherSuiteName(cipher));
      packets_to_filter = 0;
      return;
    }
    // The whole hello has gone by without the TLS 1.3 extension, which settles the question as TLS
    // 1.2.
    if (remaining_server_hello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", chunk.size());
      packets_to_filter = 0;
      return;
    }
    log::Debugln(
        "XTLS Vision found inconclusive server hello, packetLength=%d, "
        "remainingServerHelloBytes=%d",
        chunk.size(), remaining_server_hello);
  }
  if (packets_to_filter <= 0) log::Debugln("XTLS Vision stop filtering");
}

size_t PaddingLength(size_t content, bool long_padding) {
  if (content >= 900) return 0;
  // Content is below 900 here, so the result cannot go under zero. For 200 bytes of content the
  // padding is 700 to 1199 bytes.
  if (long_padding) return RandomBelow(500) + 900 - content;
  return RandomBelow(256);
}

pool::Buffer ApplyPadding(std::span<const uint8_t> content, uint8_t command,
                          std::optional<std::array<uint8_t, 16>>& uuid_slot, bool long_padding) {
  const size_t padding = PaddingLength(content.size(), long_padding);
  // The 16-byte UUID, when still due, and five bytes of command and lengths. Both lengths are
  // 16-bit fields, so content must stay within 65535 bytes; the pieces from ReshapeBuffer are at
  // most 8171.
  const size_t head = uuid_slot ? 21 : 5;
  pool::Buffer buf = pool::Get(static_cast<int64_t>(head + content.size() + padding));
  uint8_t* p = buf.data();
  if (uuid_slot) {
    p = std::copy(uuid_slot->begin(), uuid_slot->end(), p);
    uuid_slot.reset();
  }
  *p++ = command;
  *p++ = static_cast<uint8_t>(content.size() >> 8);
  *p++ = static_cast<uint8_t>(content.size());
  *p++ = static_cast<uint8_t>(padding >> 8);
  *p++ = static_cast<uint8_t>(padding);
  p = std::copy(content.begin(), content.end(), p);
  std::fill_n(p, padding, 0);
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", int{command},
               content.size(), padding);
  return buf;
}

// The pieces are views into data and own nothing, so the data must outlive them.
std::vector<std::span<const uint8_t>> ReshapeBuffer(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> out;
  // Every rest ends where the data ends, so the last record start of a rest is the last one of
  // the whole data while it lies in the rest: found once, not once per cut.
  size_t last = std::string_view::npos;
  if (data.size() >= kReshapeLimit)
    for (size_t k = data.size() - 2; k-- > 0;)
      if (data[k] == 0x17 && data[k + 1] == 0x03 && data[k + 2] == 0x03) {
        last = k;
        break;
      }
  size_t offset = 0;
  while (data.size() - offset >= kReshapeLimit) {
    size_t cut = 4096;
    if (last != std::string_view::npos && last >= offset) {
      const size_t at = last - offset;
      // For 10000 bytes with the last record start at 5000 the pieces are 5000 and 5000. With it
      // at 9000, out of reach of the first piece, they are 4096 and 5904. The lower bound also
      // keeps the cut above zero, so the loop always advances.
      if (at >= 21 && at <= kReshapeLimit) cut = at;
    }
    out.push_back(data.subspan(offset, cut));
    offset += cut;
  }
  out.push_back(data.subspan(offset));
  return out;
}

// The UUID is kept twice: uuid_ stays for checking the peer's first frame, while uuid_slot_ is
// emptied by the first frame sent.
Conn::Conn(net::ConnPtr vless_conn, net::ConnPtr raw, std::shared_ptr<OuterLayer> outer,
           std::array<uint8_t, 16> uuid)
    : vless_(std::move(vless_conn)),
      raw_(std::move(raw)),
      outer_(std::move(outer)),
      uuid_(uuid),
      uuid_slot_(uuid) {}

FilterState Conn::Filter() const {
  std::lock_guard lk(filter_mu_);
  return filter_;
}

// last_direct_ is set as soon as a padding-direct header is read, before that frame's content is
// consumed. It therefore covers the time before read_direct_ is set.
bool Conn::DirectMode() const { return write_direct_.load() || last_direct_.load(); }

std::shared_ptr<net::Conn> Conn::Upstream() const { return DirectMode() ? raw_ : vless_; }

// Stays false until the bytes buffered in the outer layer have been handed out; a relay reading
// the raw connection earlier would skip them.
bool Conn::ReaderReplaceable() const { return read_direct_.load(); }

Error Conn::SetDeadline(TimePoint t) {
  Error e = vless_->SetDeadline(t);
  // One direction may still run through vless_ while the other is raw, so both get the deadline.
  // The error returned is that of vless_.
  if (DirectMode()) raw_->SetDeadline(t);
  return e;
}

Error Conn::SetReadDeadline(TimePoint t) {
  Error e = vless_->SetReadDeadline(t);
  if (DirectMode()) raw_->SetReadDeadline(t);
  return e;
}

Error Conn::SetWriteDeadline(TimePoint t) {
  Error e = vless_->SetWriteDeadline(t);
  if (DirectMode()) raw_->SetWriteDeadline(t);
  return e;
}

Error Conn::Close() {
  // Once the raw connection carries inner traffic the outer layer must not send another record
  // (a close alert would land in the inner stream): the raw connection is closed instead.
  if (DirectMode()) return raw_->Close();
  return vless_->Close();
}

Error Conn::CloseWrite() {
  {
    // Waits for a write in progress, so the end of the stream cannot overtake its data. The lock
    // is dropped before the Write below, which takes it again.
    std::lock_guard lk(write_mu_);
    if (write_direct_.load()) return net::CloseWrite(raw_);
  }
  // A side that has written nothing yet sends its first frame (with the UUID) first.
  if (!uuid_sent_.load())
    if (auto r = Write({}); r.err) return r.err;
  // Tested again because a write may have switched to the raw connection since the first test.
  if (write_direct_.load()) return net::CloseWrite(raw_);
  return net::CloseWrite(vless_);
}

// ---- writing ----

net::IoResult Conn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(write_mu_);
  if (!write_framed_.load()) return (write_direct_.load() ? raw_ : vless_)->Write(p);
  return WriteFramedLocked(p);
}

net::IoResult Conn::WriteFramedLocked(std::span<const uint8_t> p) {
  // An empty write leaves the filter and its budget alone, and its frame gets long padding
  // whatever the filter has seen.
  if (p.empty()) {
    // An empty write still sends a frame: the first one carries the UUID.
    pool::Buffer frame = ApplyPadding({}, kCommandPaddingContinue, uuid_slot_, true);
    uuid_sent_.store(true);
    auto r = vless_->Write(frame.span());
    return {0, r.err};
  }
  {
    // The whole write is inspected before it is cut, so the frames below already act on what it
    // shows, and it costs one unit of budget however many pieces it makes.
    std::lock_guard f(filter_mu_);
    filter_.Filter(p);
  }
  size_t done = 0;
  bool framing = true;
  for (std::span<const uint8_t> piece : ReshapeBuffer(p)) {
    // An earlier piece of this same write ended the framing, so the rest follows unframed on
    // whichever connection that piece selected.
    if (!framing) {
      auto r = (write_direct_.load() ? raw_ : vless_)->Write(piece);
      done += r.n;
      if (r.err) return {done, r.err};
      continue;
    }
    uint8_t command = kCommandPaddingContinue;
    bool go_direct = false;
    bool long_padding = false;
    {
      std::lock_guard f(filter_mu_);
      long_padding = filter_.is_tls;
      if (filter_.is_tls && piece.size() > 6 && StartsWith(piece, kAppData)) {
        // The inner application data has started.
        command = filter_.enable_xtls ? kCommandPaddingDirect : kCommandPaddingEnd;
        go_direct = filter_.enable_xtls;
        framing = false;
      } else if (!filter_.is_tls12_or_above && filter_.packets_to_filter <= 1) {
        // No inner server hello within the inspection budget.
        command = kCommandPaddingEnd;
        // The budget starts at 8, so the seventh chunk, counting both directions, brings it to 1.
        // A write that finds it there without a server hello ends the framing.
        framing = false;
      }
    }
    if (!framing) write_framed_.store(false);
    pool::Buffer frame = ApplyPadding(piece, command, uuid_slot_, long_padding);
    uuid_sent_.store(true);
    auto r = vless_->Write(frame.span());
    if (r.err) return {done, r.err};
    // Counts content only; header and padding bytes are not reported to the caller.
    done += piece.size();
    if (go_direct) {
      // Set only after the frame that announces the switch has left through vless_, since the peer
      // still expects that frame inside the outer layer. From here on Close also bypasses the
      // outer layer.
      write_direct_.store(true);
      g_direct_writes.fetch_add(1, std::memory_order_relaxed);
      log::Debugln("XTLS Vision direct write start");
    }
  }
  return {done, Error()};
}

// ---- reading ----

size_t Conn::TakeHeld(std::vector<uint8_t>& held, size_t& pos, std::span<uint8_t> p) {
  // Returns the number of bytes copied and moves pos; clearing held once pos reaches its end is
  // left to the caller.
  const size_t n = std::min(p.size(), held.size() - pos);
  std::copy_n(held.begin() + static_cast<ptrdiff_t>(pos), n, p.begin());
  pos += n;
  return n;
}

net::IoResult Conn::Read(std::span<uint8_t> p) {
  std::lock_guard lk(read_mu_);
  if (!read_framed_.load()) return (read_direct_.load() ? raw_ : vless_)->Read(p);
  if (read_err_) return {0, read_err_};
  // Answered here, because the framed path would consume stream data even with no room to deliver
  // it.
  if (p.empty()) return {};
  return ReadFramedLocked(p);
}

// Each pass serves the first thing pending: surplus, then frame content, then padding, and only
// then the effect of the frame's command. A header is thus read or a switch made only at a frame
// boundary.
net::IoResult Conn::ReadFramedLocked(std::span<uint8_t> p) {
  for (;;) {
    // Content read earlier beyond the caller's buffer.
    if (surplus_pos_ < surplus_.size()) {
      const size_t n = TakeHeld(surplus_, surplus_pos_, p);
      if (surplus_pos_ == surplus_.size()) {
        surplus_.clear();
        surplus_pos_ = 0;
      }
      return {n, Error()};
    }
    if (remaining_content_ > 0) {
      // Reads up to 8192 bytes of content even for a small buffer, so the filter sees larger
      // chunks and spends less budget. With 3000 bytes of content and a 1000-byte buffer, up to
      // 3000 go into surplus_ and 1000 are returned.
      const size_t want = std::min(remaining_content_, std::max<size_t>(p.size(), 8192));
      net::IoResult r;
      std::span<uint8_t> got;
      if (p.size() >= want) {
        r = vless_->Read(p.first(want));
        got = p.first(r.n);
      } else {
        surplus_.resize(want);
        r = vless_->Read(surplus_);
        surplus_.resize(r.n);
        got = surplus_;
      }
      remaining_content_ -= r.n;
      // The stream ending inside a frame cuts the content short: not a clean end.
      if (Is(r.err, errors::EOF_)) r.err = errors::UnexpectedEOF;
      if (r.n > 0) {
        std::lock_guard f(filter_mu_);
        filter_.Filter(got);
      }
      // True when the read went straight into the caller's buffer, so nothing is left to hand out.
      if (got.data() == p.data()) return r;
      // Bytes read are handed out whatever the read reported besides.
      const size_t n = TakeHeld(surplus_, surplus_pos_, p);
      if (surplus_pos_ == surplus_.size()) {
        surplus_.clear();
        surplus_pos_ = 0;
      }
      return {n, r.err};
    }
    while (remaining_padding_ > 0) {
      uint8_t skip[2048];
      // Never asks for more than the padding left: what follows may be the next header or, after
      // padding-end, unframed data for the caller.
      const size_t k = std::min(remaining_padding_, sizeof skip);
      auto r = vless_->Read(std::span(skip, k));
      remaining_padding_ -= r.n;
      if (r.err) return {0, Is(r.err, errors::EOF_) ? errors::UnexpectedEOF : r.err};
    }
    // Reached after padding-end has cleared the flag in the switch below; this call then goes on
    // with a plain read.
    if (!read_framed_.load()) return (read_direct_.load() ? raw_ : vless_)->Read(p);
    switch (last_command_) {
      // Also the starting state, as last_command_ begins as padding-continue, so the first read on
      // a connection parses a header.
      case kCommandPaddingContinue: {
        uint8_t head[21];
        const size_t len = expect_uuid_ ? 21 : 5;
        if (auto r = net::ReadFull(*vless_, std::span(head, len)); r.err) return {0, r.err};
        const uint8_t* h = head;
        if (expect_uuid_) {
          expect_uuid_ = false;
          if (!std::equal(uuid_.begin(), uuid_.end(), head)) {
            std::array<uint8_t, 16> got;
            std::copy_n(head, 16, got.begin());
            read_err_ =
                Errorf("XTLS Vision server responded unknown UUID: %s", utils::UUID{got}.String());
            log::Errorln("%s", read_err_.Text());
            return {0, read_err_};
          }
          h += 16;
        }
        // Header bytes 02 01 00 00 64 mean padding-direct with 256 bytes of content and 100 of
        // padding. The command takes effect only once both have been consumed.
        last_command_ = h[0];
        remaining_content_ = size_t{h[1]} << 8 | h[2];
        remaining_padding_ = size_t{h[3]} << 8 | h[4];
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d",
                     int{last_command_}, remaining_content_, remaining_padding_);
        if (last_command_ == kCommandPaddingDirect) last_direct_.store(true);
        continue;
      }
      case kCommandPaddingEnd: read_framed_.store(false); continue;
      case kCommandPaddingDirect: {
        // The outer layer's buffered bytes come before any raw byte: first what it decrypted
        // and nobody read, then what it received and did not decrypt, which is raw inner
        // traffic.
        size_t delivered = 0;
        if (!plain_detached_) {
          // The layer gives these bytes up once, so they are kept here until fully delivered. With
          // 100 decrypted and 300 undecrypted bytes and a 250-byte buffer, the first read returns
          // 100 + 150, and the second returns the other 150 and completes the switch.
          if (!drain_plain_) drain_plain_ = outer_->TakeDecrypted();
          delivered += TakeHeld(*drain_plain_, drain_plain_pos_, p);
          if (drain_plain_pos_ < drain_plain_->size()) return {delivered, Error()};
          drain_plain_.reset();
          plain_detached_ = true;
        }
        if (!raw_detached_) {
          if (!drain_raw_) drain_raw_ = outer_->TakeUndecrypted();
          delivered += TakeHeld(*drain_raw_, drain_raw_pos_, p.subspan(delivered));
          if (drain_raw_pos_ < drain_raw_->size()) return {delivered, Error()};
          drain_raw_.reset();
          raw_detached_ = true;
        }
        // Set before framing is cleared, so that an observer never finds the flow out of framing
        // but not yet direct.
        read_direct_.store(true);
        read_framed_.store(false);
        g_direct_reads.fetch_add(1, std::memory_order_relaxed);
        log::Debugln("XTLS Vision direct read start");
        // Returns what is at hand instead of waiting on the raw connection for more.
        if (delivered > 0) return {delivered, Error()};
        return raw_->Read(p);
      }
      default:
        // Reported only after the frame's content and padding have been consumed; every later Read
        // then returns the same error.
        read_err_ = Errorf("XTLS Vision read unknown command: %d", int{last_command_});
        log::Debugln("%s", read_err_.Text());
        return {0, read_err_};
    }
  }
}

Result<std::shared_ptr<Conn>> NewConn(net::ConnPtr vless_conn, const net::ConnPtr& outer,
                                      std::array<uint8_t, 16> uuid) {
  std::shared_ptr<OuterLayer> layer;
  std::shared_ptr<tls::Conn> tls_conn;
  net::ConnPtr raw;
  // Walks down from the connection beneath VLESS, and each match replaces the one before, so the
  // deepest layer reached is used. An OuterLayer found below a TLS connection clears tls_conn, and
  // the TLS settings and version check are then skipped.
  for (net::ConnPtr cur = outer; cur;) {
    if (auto t = std::dynamic_pointer_cast<tls::Conn>(cur)) {
      tls_conn = t;
      layer = std::make_shared<TLSLayer>(t);
      raw = t->Raw();
    } else if (auto l = std::dynamic_pointer_cast<OuterLayer>(cur)) {
      tls_conn.reset();
      layer = l;
      raw = l->RawConn();
    }
    // Below a connection that changes what is read, the bytes are no longer the same stream, so
    // the search ends there.
    if (!cur->ReaderReplaceable()) break;
    cur = cur->Upstream();
  }
  if (!layer) {
    const net::Conn* c = outer.get();
    log::Warnln("vision: not a valid supported TLS connection: %s", c ? typeid(*c).name() : "nil");
    return ErrNoOuterLayer;
  }
  if (tls_conn) {
    tls_conn->SetOneRecordPerRead(true);  // the peer's raw bytes follow its switch record
    // Version 0, an unfinished handshake, is only logged and the flow is still built; any other
    // version except 0x0304 is refused.
    const uint16_t version = tls_conn->State().version;
    if (version == 0)
      log::Warnln("vision: TLS connection not handshake complete: %s", "tls.Conn");
    else if (version != 0x0304)
      return ErrOuterNotTLS13;
  }
  return std::make_shared<Conn>(std::move(vless_conn), std::move(raw), std::move(layer), uuid);
}

}  // namespace torvane::transport::vless::vision
