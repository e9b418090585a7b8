/*
 * Carries a byte stream over WebSocket frames and performs the client's HTTP/1.1 upgrade that
 * precedes them. StreamWebsocketConn either runs ClientHandshake at once or returns an
 * EarlyDataConn, which runs the same handshake inside its first write and then passes calls on to
 * the opened connection. In WebsocketConn, Read pulls payload straight from the stream and lets
 * NextDataFrame deal with headers and control frames, while writes place a header directly in
 * front of the payload and send both in one call. Reading and writing have separate locks and meet
 * only in the close logic, where atomic flags and a timer decide when the close frame goes out.
 */
#include "core/transport/websocket/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>

#include "core/common/encoding/format.h"
#include "core/common/http/utils/response_head.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/copy.h"
#include "core/common/net/deadline_conn.h"
#include "core/common/net/early_conn.h"
#include "core/common/net/readfull.h"
#include "core/common/net/websocket.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"

namespace torvane::transport::websocket {

const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

namespace {

// The largest payload of one frame of a plain write: header and payload fill one pooled buffer.
constexpr size_t kMaxWriteFrame = pool::kMaxClassSize - kFrontHeadroom;

uint32_t RandomMaskKey() {
  uint32_t key = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key);
  return key;
}

// The key as it applies from payload offset `pos` on.
uint32_t KeyAt(uint32_t key, uint64_t pos) {
  const unsigned shift = static_cast<unsigned>(pos % 4) * 8;
  // An unshifted key is returned as it is because a shift by 32 would be undefined. Key 0x44332211
  // at pos 5 has shift 8 and gives 0x00443322 | 0x11000000 = 0x11443322, so key byte 1 now comes
  // first.
  return shift == 0 ? key : (key >> shift) | (key << (32 - shift));
}

// Decodes each sequence to its code point and then checks the range; n is the number of
// continuation bytes that follow the lead byte. An empty string is valid, a sequence cut off by
// the end is not.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin, indexed by n, refuses encodings longer than needed: C0 80 decodes to 0, below 0x80.
    // The other tests refuse surrogates and values past the Unicode end, such as F4 90 80 80,
    // which decodes to 0x110000.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Codes such as 1005, 1006 and 1015 are left out because RFC 6455 reserves them for local
// reporting; they must not appear in a close frame.
bool ValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014: return true;
    default: return false;
  }
}

// A header value or name that would end the line it stands on, or a name that is no token.
bool BadHeaderValue(std::string_view v) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
bool BadHeaderName(std::string_view n) {
  if (n.empty()) return true;
  // The unsigned casts matter where char is signed: bytes from 0x80 up would otherwise be negative
  // and count as control characters rather than as non-ASCII.
  for (char c : n)
    if (static_cast<unsigned char>(c) <= ' ' || c == ':' || static_cast<unsigned char>(c) >= 0x7F)
      return true;
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads b without knowing its end.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Base64Std(std::span<const uint8_t> in) {
  // Four characters for every started group of three bytes: 16 bytes give 4 * 6 = 24.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Gives text that can stand in a header value or a URL path: the byte 0xFB becomes "+w==" and then
// "-w". Empty input gives an empty string, which ClientHandshake takes as no early data.
std::string Base64URLNoPad(std::span<const uint8_t> in) {
  std::string out = Base64Std(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

// Header maps are keyed by this form, so a name put through it replaces an existing entry instead
// of adding a second line that differs only in case.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// --- frames ---

WebsocketConn::WebsocketConn(net::ConnPtr stream, bool server)
    : stream_(std::move(stream)), server_(server) {}

// Tells the peer why and makes the failure permanent for reading. The result of the write is
// ignored, since the protocol error is what the reader has to see even when the close frame cannot
// go out.
Error WebsocketConn::Fail(uint16_t code, std::string_view why) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  // A control frame holds at most 125 bytes and the status takes two, which leaves 123 for the
  // reason.
  payload += why.substr(0, 123);
  WriteFrame(kClose, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  read_err_ = Errorf("websocket error: %s", why);
  return read_err_;
}

// The payload arrives complete and unmasked. Success lets NextDataFrame go on to the next frame;
// an error ends the read in progress.
Error WebsocketConn::HandleControl(uint8_t opcode, std::span<uint8_t> payload) {
  switch (opcode) {
    case kPing: return WriteFrame(kPong, payload);
    case kPong: return Error();
    default: break;  // close
  }
  // A clean close (1000, or no status) ends the peer's sending only: what we still send goes
  // on, and our close frame follows it when our side ends (at once when it has).
  if (payload.empty()) {
    read_err_ = errors::EOF_;
    if (write_ended_.load()) SendClose();
    return read_err_;
  }
  // One byte cannot hold the two-byte status, which is sent high byte first: 03 E8 is 1000.
  if (payload.size() == 1) return Fail(1002, "invalid close frame");
  const uint16_t code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
  const std::string reason(payload.begin() + 2, payload.end());
  if (!ValidCloseCode(code)) return Fail(1002, Errorf("invalid close code %d", code).Text());
  if (!ValidUTF8(reason)) return Fail(1002, "invalid UTF-8 in close reason");
  if (code == 1000) {
    read_err_ = errors::EOF_;
    if (write_ended_.load()) SendClose();
    return read_err_;
  }
  // Any other code is the peer's failure: answered at once with the same code.
  WriteFrame(kClose, payload.first(2));
  read_err_ = reason.empty() ? Errorf("websocket: close %d", code)
                             : Errorf("websocket: close %d: %s", code, reason);
  return read_err_;
}

// Advances the mask offset, so one payload may be fetched in several pieces, but leaves remaining_
// to the caller. An end of stream here falls inside a frame and is therefore reported as
// unexpected.
Error WebsocketConn::ReadPayload(std::span<uint8_t> p) {
  auto r = net::ReadFull(*stream_, p);
  if (r.err) return r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err;
  if (masked_) net::MaskWebSocket(KeyAt(mask_key_, mask_pos_), p);
  mask_pos_ += p.size();
  return Error();
}

// Needs read_mu_ held and the previous data payload used up, so that the next byte of the stream
// is the start of a header.
Result<bool> WebsocketConn::NextDataFrame() {
  // A failure inside a frame leaves the stream out of step: every later read gives it.
  auto broken = [this](const Error& e) {
    read_err_ = e == errors::EOF_ ? errors::UnexpectedEOF : e;
    return read_err_;
  };
  for (;;) {
    uint8_t head[2];
    // A stream that ends between frames ends the WebSocket stream too.
    auto r = net::ReadFull(*stream_, head);
    // With no header byte consumed the stream still stands at a frame boundary, so the error is
    // not kept and a read after a timeout can go on. One byte of the two already makes the failure
    // permanent.
    if (r.err) return r.n == 0 ? r.err : broken(r.err);
    const bool fin = head[0] & 0x80;
    const uint8_t opcode = head[0] & 0x0F;
    masked_ = head[1] & 0x80;
    uint64_t len = head[1] & 0x7F;
    if (head[0] & 0x70) return Fail(1002, "reserved bits set");
    // A client masks every frame it sends; a server must refuse one that is not masked.
    if (server_ && !masked_) return Fail(1002, "unmasked client frame");
    uint8_t ext[8];
    // 126 and 127 are markers: the real length follows in 2 or 8 bytes, high byte first. The bytes
    // 7E 01 00 announce 256.
    if (len == 126 || len == 127) {
      const size_t n = len == 126 ? 2 : 8;
      auto e = net::ReadFull(*stream_, std::span(ext, n));
      if (e.err) return broken(e.err);
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      // RFC 6455 requires the top bit of an 8-byte length to be zero.
      if (len >> 63) return Fail(1002, "invalid frame length");
    }
    if (masked_) {
      uint8_t key[4];
      auto k = net::ReadFull(*stream_, key);
      if (k.err) return broken(k.err);
      // The first key byte goes into the lowest bits, the order that KeyAt rotates by and
      // PutHeader writes.
      mask_key_ = uint32_t{key[0]} | uint32_t{key[1]} << 8 | uint32_t{key[2]} << 16 |
                  uint32_t{key[3]} << 24;
    }
    // The mask restarts with every frame, so its offset must not carry over from the one before.
    mask_pos_ = 0;
    if (opcode & 0x08) {
      if (opcode != kClose && opcode != kPing && opcode != kPong)
        return Fail(1002, "unknown control opcode");
      // This bound is what makes the fixed 125-byte room below sufficient. Control frames may come
      // between the fragments of a message, which is why this branch leaves in_message_ and
      // remaining_ alone.
      if (!fin || len > 125) return Fail(1002, "invalid control frame");
      std::array<uint8_t, 125> payload;
      auto body = std::span(payload).first(len);
      if (Error e = ReadPayload(body)) return broken(e);
      if (Error e = HandleControl(opcode, body)) return e;
      continue;
    }
    switch (opcode) {
      case kText:
      case kBinary:
        if (in_message_) return Fail(1002, "new message inside a fragmented message");
        // A first frame without the final bit opens a message that only continuations may extend:
        // text with fin 0 sets this, and a later continuation with fin 1 clears it.
        in_message_ = !fin;
        discard_ = false;
        remaining_ = len;
        if (len == 0) return false;
        return true;
      case kContinuation:
        discard_ = !in_message_;  // a stray continuation: its payload is dropped
        // Must come after discard_ is set: the last fragment clears in_message_ and would
        // otherwise be taken for a stray one.
        if (in_message_) in_message_ = !fin;
        remaining_ = len;
        // An empty continuation is passed over, whereas an empty text or binary frame makes Read
        // return zero bytes without an error.
        if (len == 0) continue;
        if (!discard_) return true;
        // Drained in small pieces, so the announced length never decides how much memory is used.
        while (remaining_ > 0) {
          uint8_t sink[512];
          const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, sizeof sink));
          if (Error e = ReadPayload(std::span(sink, n))) return broken(e);
          remaining_ -= n;
        }
        continue;
      default: return Fail(1002, "unknown data opcode");
    }
  }
}

// Gives bytes of one data frame at most and does not show where messages begin or end. The text or
// binary type of a message is not reported either.
net::IoResult WebsocketConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, Error()};
  std::lock_guard lock(read_mu_);
  if (read_err_) return {0, read_err_};
  if (remaining_ == 0) {
    auto next = NextDataFrame();
    if (!next.ok()) {
      // Timeouts leave the stream in step between frames; everything else ends the reading.
      if (!next.error().Timeout()) ReadEnded();
      return {0, next.error()};
    }
    if (!*next) return {0, Error()};  // an empty data frame
  }
  // Limited to the current frame, so the next header never lands in the caller's buffer. A
  // 5000-byte frame read with a 2048-byte buffer takes at least three calls, of up to 2048, 2048
  // and 904 bytes.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, p.size()));
  auto r = stream_->Read(p.first(want));
  if (r.n == 0) {
    if (!r.err.Timeout()) ReadEnded();
    return {0, r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err};
  }
  // The stream may give fewer bytes than asked for, so only r.n bytes are unmasked and counted.
  if (masked_) net::MaskWebSocket(KeyAt(mask_key_, mask_pos_), p.first(r.n));
  mask_pos_ += r.n;
  remaining_ -= r.n;
  // The time matters only to a pending half close, so ordinary reads skip the clock.
  if (write_ended_.load(std::memory_order_relaxed))
    last_read_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
  return {r.n, Error()};
}

void WebsocketConn::ReadEnded() {
  // Stored before write_ended_ is looked at, while CloseWrite sets write_ended_ before it looks at
  // read_ended_. Whichever side comes second sees the other's flag, so the close frame is not left
  // to the timer; if both see it, close_sent_ prevents a second one.
  read_ended_.store(true);
  // A half close waiting for a quiet peer need not wait for one that has gone.
  if (write_ended_.load()) SendClose();
}

Error WebsocketConn::WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::lock_guard lock(write_mu_);
  return WriteFrameLocked(opcode, payload);
}

// The caller must hold write_mu_, which guards close_sent_ and keeps frames whole on the stream.
Error WebsocketConn::WriteFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) {
  if (close_sent_) return errors::NetClosing;
  // Set before the write, so a close frame that failed or went out in part is not tried again and
  // no frame can follow it.
  if (opcode == kClose) close_sent_ = true;
  // Copied because a client masks in place and the payload is read-only here.
  pool::Buffer buf = pool::Get(static_cast<int64_t>(kFrontHeadroom + payload.size()));
  std::copy(payload.begin(), payload.end(), buf.data() + kFrontHeadroom);
  const size_t h = PutHeader(buf.span(), opcode);
  return stream_->Write(buf.span().subspan(kFrontHeadroom - h)).err;
}

// The header ends exactly where the payload begins, so its start depends on its length. For a
// client sending 300 bytes, ext is 2 and h is 8: the header starts at offset 6 with 0x80 | opcode,
// 0xFE, 01 2C and then the key.
size_t WebsocketConn::PutHeader(std::span<uint8_t> frame, uint8_t opcode) const {
  const size_t len = frame.size() - kFrontHeadroom;
  const size_t ext = len <= 125 ? 0 : len <= 0xFFFF ? 2 : 8;
  const size_t h = 2 + ext + (server_ ? 0 : 4);
  uint8_t* p = frame.data() + kFrontHeadroom - h;
  p[0] = static_cast<uint8_t>(0x80 | opcode);
  p[1] = static_cast<uint8_t>((server_ ? 0 : 0x80) | (ext == 0 ? len : ext == 2 ? 126 : 127));
  for (size_t i = 0; i < ext; ++i) p[2 + i] = static_cast<uint8_t>(len >> (8 * (ext - 1 - i)));
  if (!server_) {
    const uint32_t key = RandomMaskKey();  // stored least significant byte first
    for (int i = 0; i < 4; ++i) p[2 + ext + i] = static_cast<uint8_t>(key >> (8 * i));
    // From here on the payload is masked in the caller's memory; running this twice on one frame
    // would mask it again with a different key.
    net::MaskWebSocket(key, frame.subspan(kFrontHeadroom));
  }
  return h;
}

// The header is built and the payload masked before the lock is taken, so the lock covers only the
// stream write. On the client side even a failed call leaves the payload masked, so the same frame
// cannot simply be passed again.
net::IoResult WebsocketConn::WriteBuffer(std::span<uint8_t> frame) {
  if (frame.size() < kFrontHeadroom) return {0, errors::ShortBuffer};
  const size_t h = PutHeader(frame, kBinary);
  std::lock_guard lock(write_mu_);
  if (close_sent_) return {0, errors::NetClosing};
  // CloseWrite sets this flag under the same lock, so a relaxed load is enough and no data frame
  // can slip out after it.
  if (write_ended_.load(std::memory_order_relaxed)) return {0, ErrClosedPipe};
  auto r = stream_->Write(frame.subspan(kFrontHeadroom - h));
  if (r.err) return {0, r.err};
  return {frame.size() - kFrontHeadroom, Error()};
}

net::IoResult WebsocketConn::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    const size_t n = std::min(p.size() - done, kMaxWriteFrame);
    pool::Buffer buf = pool::Get(static_cast<int64_t>(kFrontHeadroom + n));
    std::copy_n(p.begin() + static_cast<ptrdiff_t>(done), n, buf.data() + kFrontHeadroom);
    auto r = WriteBuffer(buf.span());
    // Counts only frames written in full; bytes of the failed frame that may have reached the
    // stream are not included.
    if (r.err) return {done, r.err};
    done += n;
  }
  return {done, Error()};
}

namespace {
constexpr uint8_t kNormalClosure[] = {0x03, 0xE8};  // status 1000
}  // namespace

// The timer's lock is released before write_mu_ is taken, so a slow write never blocks code that
// only needs the timer.
Error WebsocketConn::SendClose() {
  {
    std::lock_guard lock(quiet_mu_);
    quiet_.Stop();
  }
  std::lock_guard lock(write_mu_);
  // Without this check a repeated call would get NetClosing from WriteFrameLocked instead of
  // success.
  if (close_sent_) return Error();
  return WriteFrameLocked(kClose, kNormalClosure);
}

Error WebsocketConn::CloseWrite() {
  {
    // Waits for a write in progress: the close frame follows the last data frame.
    std::lock_guard lock(write_mu_);
    // Later calls return here and leave the timer of the first one running.
    if (write_ended_.exchange(true)) return Error();
  }
  // The quiet time counts from now at the earliest, even if the peer's last data came long before.
  last_read_.store(Now().time_since_epoch().count());
  // A weak reference, so that a waiting timer does not keep a dropped connection alive.
  std::weak_ptr<WebsocketConn> self = weak_from_this();
  if (read_ended_.load() || self.expired()) return SendClose();
  std::lock_guard lock(quiet_mu_);
  quiet_ = AfterFunc(kQuietBeforeClose, [self] {
    if (auto c = self.lock()) c->CloseWhenQuiet();
  });
  return Error();
}

void WebsocketConn::CloseWhenQuiet() {
  if (closed_.load()) return;
  // With CloseWrite at 0 s and data last read at 1.5 s, the timer fires at 2 s, finds due at 3.5 s
  // and is set again for then.
  const TimePoint due =
      TimePoint(Duration(last_read_.load(std::memory_order_relaxed))) + kQuietBeforeClose;
  // The task is tried only once the quiet time has passed, and it holds a shared reference so the
  // connection outlives the write.
  if (Now() < due ||
      TryStartTask("websocket close", [c = shared_from_this()] { c->SendClose(); })) {
    // Still sending, or no task now: look again once the rest of the quiet time has passed.
    std::lock_guard lock(quiet_mu_);
    // When no task could be started, due is already past; the 100 ms minimum keeps the timer from
    // firing again at once in a tight loop.
    quiet_.ResetAt(std::max(due, After(std::chrono::milliseconds(100))));
  }
}

Error WebsocketConn::Close() {
  // Makes a second call harmless and also stops a timer callback that begins after this point.
  if (closed_.exchange(true)) return Error();
  {
    std::lock_guard lock(quiet_mu_);
    quiet_.Stop();
  }
  // Set before the close frame is written, as that write could otherwise wait on the peer without
  // limit.
  stream_->SetWriteDeadline(After(std::chrono::seconds(5)));
  // A writer blocked on a peer that does not read holds the frame lock: no close frame then,
  // the stream's close ends that write.
  if (write_mu_.try_lock()) {
    if (!close_sent_) WriteFrameLocked(kClose, kNormalClosure);
    write_mu_.unlock();
  }
  stream_->Close();
  return Error();
}

// --- the opening handshake ---

namespace {

// The hook runs last, after status, headers and key have passed, so it does not see a refused
// answer.
Error CheckResponse(net::Conn& c, const std::string& key,
                    const std::function<Error(const httputils::ResponseHead&)>& hook = nullptr) {
  auto head = httputils::ReadResponseHeadExact(c);
  if (!head.ok()) return head.error();
  if (head->status != 101 || !EqualFold(head->Get("Connection"), "upgrade") ||
      !EqualFold(head->Get("Upgrade"), "websocket"))
    return Errorf("unexpected status: %s", head->status_text);
  if (!key.empty()) {  // the plain HTTP upgrade has no key to answer
    const std::string accept = head->Get("Sec-Websocket-Accept");
    // The accept value is the Base64 form of a 20-byte SHA-1 digest, which is 28 characters long.
    if (accept.size() != 28)
      return Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size());
    if (accept != net::GetWebSocketSecAccept(key))
      return Error::New("unexpected Sec-Websocket-Accept");
  }
  return hook ? hook(*head) : Error();
}

// Takes "ed" out of the path's query: its number becomes the early-data limit, carried in
// Sec-WebSocket-Protocol, and the other parameters stay (sorted by name).
void ApplyEarlyDataParameter(WebsocketConfig& c) {
  // "/ws?ed=2048&b=1&a=2" becomes "/ws?a=2&b=1" with a limit of 2048. A path that does not parse
  // leaves the settings as they are.
  auto parsed = boost::urls::parse_uri_reference(c.Path);
  if (!parsed) return;
  boost::urls::url u(*parsed);
  std::vector<std::pair<std::string, std::string>> rest;
  std::string ed;
  bool found = false;
  for (auto param : u.params()) {
    if (param.key == "ed") {
      // The first "ed" gives the number, while repeated ones are dropped from the query as well.
      if (!found) ed = param.value;
      found = true;
    } else {
      rest.emplace_back(param.key, param.value);
    }
  }
  if (!found || ed.empty()) return;
  int n = 0;
  auto [p, ec] = std::from_chars(ed.data(), ed.data() + ed.size(), n);
  // The whole value must be a number: "2048x" changes nothing and "ed" stays in the query.
  if (ec != std::errc() || p != ed.data() + ed.size()) return;
  // Replaces a limit and header name given in the settings. Zero or a negative number is stored
  // too and makes StreamWebsocketConn run the handshake at once.
  c.MaxEarlyData = n;
  c.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  // A stable sort keeps the order of parameters that share a name, where the order can carry
  // meaning.
  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  u.params().clear();
  for (const auto& [k, v] : rest) u.params().append({k, v});
  if (rest.empty()) u.remove_query();
  c.Path = std::string(u.buffer());
}

// Builds and checks the complete request before touching the connection, so bad settings fail with
// nothing sent. TLS comes next, then the request, then the answer.
Result<net::ConnPtr> ClientHandshake(const ContextPtr& ctx, net::ConnPtr conn,
                                     const WebsocketConfig& c, const std::string& early) {
  auto parsed = boost::urls::parse_uri_reference(c.Path);
  if (!parsed)
    return Errorf("parse url %s error: %w", c.Path, Error::New(parsed.error().message()));
  std::string target(parsed->encoded_path());
  if (target.empty() || target[0] != '/') target.insert(0, "/");

  // A copy, because entries with special handling are taken out of it before the rest is written.
  auto headers = c.Headers;
  std::string host = c.Host;
  if (auto it = headers.find("Host"); it != headers.end()) {
    // A non-empty Host header wins over c.Host in the request, while the default TLS server name
    // below still comes from c.Host. The entry is erased so that Host is not sent twice.
    if (!it->second.empty() && !it->second.front().empty()) host = it->second.front();
    headers.erase(it);
  }
  headers["Connection"] = {"Upgrade"};
  headers["Upgrade"] = {"websocket"};
  // Stays empty for the plain HTTP upgrade, which tells CheckResponse to skip the accept value.
  std::string key;
  if (!c.V2rayHttpUpgrade) {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
      return Errorf("rand read error: %w", Error::New("crypto/rand: no entropy"));
    key = Base64Std(raw);
    headers["Sec-Websocket-Version"] = {"13"};
    headers["Sec-Websocket-Key"] = {key};
  }
  if (!early.empty()) {
    if (!c.EarlyDataHeaderName.empty())
      headers[CanonicalHeaderKey(c.EarlyDataHeaderName)] = {early};
    else
      target += early;
  }
  // Added after the early data, which belongs to the path: "/ws" with early data "aGk" and query
  // "x=1" gives "/wsaGk?x=1".
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  // Nothing from the settings may end a line of the request early.
  if (BadHeaderValue(host) || host.find(' ') != std::string::npos)
    return Errorf("websocket: invalid Host %q", host);
  std::string agent(httputils::kHTTPClientUserAgent);
  if (auto it = headers.find("User-Agent"); it != headers.end()) {
    // An entry that is present but empty suppresses the User-Agent line altogether; only a missing
    // entry gives the default.
    agent = it->second.empty() ? "" : it->second.front();
    headers.erase(it);
  }
  if (BadHeaderValue(agent)) return Error::New("websocket: invalid header value for User-Agent");
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!agent.empty()) request += "User-Agent: " + agent + "\r\n";
  for (const auto& [name, values] : headers) {
    if (BadHeaderName(name)) return Errorf("websocket: invalid header name %q", name);
    for (const auto& v : values) {
      if (BadHeaderValue(v)) return Errorf("websocket: invalid header value for %s", name);
      request += name + ": " + v + "\r\n";
    }
  }
  request += "\r\n";

  if (c.TLS) {
    auto config = c.TLSConfig;
    if (!config) {
      tls::TLSClientOptions o;
      o.ServerName = c.Host;
      o.NextProtos = {"http/1.1"};
      auto made = tls::NewTLSClientConfig(o);
      if (!made.ok()) return made.error();
      config = *made;
    }
    auto t = tls::TLSClientHandshake(ctx, conn, config);
    if (!t.ok()) return t.error();
    // Everything after this, the request included, goes through TLS.
    conn = *t;
  }

  auto finish = net::SetupContextForConn(ctx, conn);
  Error err = conn->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()}).err;
  if (err) {
    finish(&err);
    return err;
  }
  // Reading the answer may pull in bytes that follow its head, so the buffered connection, not
  // conn, has to be handed on.
  net::BufferedConnPtr buffered = net::NewBufferedConn(conn);
  // Returns before the answer has been read and leaves its check to the callback. The callback
  // borrows buffered through a raw pointer, so it must not run after that object is gone.
  if (c.V2rayHttpUpgrade && c.V2rayHttpUpgradeFastOpen) {
    finish(&err);
    if (err) return err;
    return net::ConnPtr(
        net::NewEarlyConn(buffered, [b = buffered.get(), conn] { return CheckResponse(*b, {}); }));
  }
  err = CheckResponse(*buffered, key, c.OnResponse);
  finish(&err);
  // Tested only after finish, which receives a pointer to err and may change it.
  if (err) return err;
  if (c.V2rayHttpUpgrade) return net::ConnPtr(buffered);
  // Owned by a shared_ptr, as the delayed close frame of CloseWrite requires.
  return net::NewDeadlineConn(std::make_shared<WebsocketConn>(buffered, false));
}

// A client connection whose handshake waits for the first write, which it carries in part.
class EarlyDataConn final : public net::Conn {
 public:
  EarlyDataConn(net::ConnPtr stream, WebsocketConfig config)
      : stream_(std::move(stream)), config_(std::move(config)) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~EarlyDataConn() override { cancel_(); }

  // Returns the count of the caller's bytes, those sent inside the opening request included. An
  // empty first write still runs the handshake, without early data, which CloseWrite relies on.
  net::IoResult Write(std::span<const uint8_t> p) override {
    if (auto c = Dialed(); c) return c->Write(p);
    std::lock_guard dial(dial_mu_);  // one handshake, also if two first writes race
    // Looked up again because another writer may have finished the handshake while this one waited
    // for dial_mu_.
    if (auto c = Dialed(); c) return c->Write(p);
    if (Closed()) return {0, ErrClosedPipe};
    // The limit is positive here, since StreamWebsocketConn creates this class only then. A first
    // write of 3000 bytes with a limit of 2048 puts 2048 into the request and sends 952
    // afterwards.
    const size_t k = std::min(p.size(), static_cast<size_t>(config_.MaxEarlyData));
    auto c = ClientHandshake(ctx_, stream_, config_, Base64URLNoPad(p.first(k)));
    if (!c.ok()) {
      // A failed handshake is final: closing wakes a waiting reader and makes later calls fail
      // instead of dialing again on a used stream.
      Close();
      return {0, Errorf("failed to dial WebSocket: %w", c.error())};
    }
    {
      std::lock_guard lock(mu_);
      // Close may have run during the handshake, when conn_ was still null and it could end only
      // the raw stream; the new connection must then not be published.
      if (closed_) {
        (*c)->Close();
        return {0, ErrClosedPipe};
      }
      conn_ = *c;
      // Deadlines set while waiting apply to the opened connection.
      if (read_deadline_ != kNoDeadline) conn_->SetReadDeadline(read_deadline_);
      if (write_deadline_ != kNoDeadline) conn_->SetWriteDeadline(write_deadline_);
    }
    cv_.notify_all();
    if (k < p.size()) {
      auto r = (*c)->Write(p.subspan(k));
      return {k + r.n, r.err};
    }
    return {p.size(), Error()};
  }

  // Does not start the handshake itself but waits for a write to do so, up to the read deadline.
  net::IoResult Read(std::span<uint8_t> p) override {
    net::ConnPtr c;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) return {0, ErrClosedPipe};
        if (conn_) break;
        // Checked again after every wake-up, because SetReadDeadline may have moved the deadline
        // during the wait.
        if (read_deadline_ != kNoDeadline && Now() >= read_deadline_) return {0, errors::Timeout};
        cv_.wait_until(lock, read_deadline_);
      }
      // Taken as a copy so that the blocking read runs without mu_, leaving Close and the deadline
      // setters free to act.
      c = conn_;
    }
    return c->Read(p);
  }

  // Does not take dial_mu_, which a handshake holds throughout; waiting for it would prevent Close
  // from interrupting that handshake.
  Error Close() override {
    net::ConnPtr c;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error();
      closed_ = true;
      c = conn_;
    }
    cancel_();  // ends a handshake in progress
    cv_.notify_all();
    return c ? c->Close() : stream_->Close();
  }

  net::Addr LocalAddr() const override {
    auto c = Dialed();
    return c ? c->LocalAddr() : stream_->LocalAddr();
  }
  net::Addr RemoteAddr() const override {
    auto c = Dialed();
    return c ? c->RemoteAddr() : stream_->RemoteAddr();
  }
  // Before the handshake a deadline is kept (a waiting read honours the read deadline) and
  // applied once the connection is open.
  Error SetDeadline(TimePoint t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    net::ConnPtr c;
    {
      std::lock_guard lock(mu_);
      read_deadline_ = t;
      c = conn_;
    }
    // Wakes a waiting read so that it measures against the new deadline.
    cv_.notify_all();
    return c ? c->SetReadDeadline(t) : Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    net::ConnPtr c;
    {
      std::lock_guard lock(mu_);
      write_deadline_ = t;
      c = conn_;
    }
    // Also set on the raw stream before the handshake, so that it bounds the writing of the
    // request.
    return c ? c->SetWriteDeadline(t) : stream_->SetWriteDeadline(t);
  }
  // The end of our sending is the framing's (a close frame), never the raw stream's: a
  // connection that has sent nothing runs its handshake first.
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    if (!Dialed())
      if (auto w = Write({}); w.err) return w.err;
    auto c = Dialed();
    return c ? net::CloseWrite(c) : ErrClosedPipe;
  }
  std::shared_ptr<net::Conn> Upstream() const override { return stream_; }
  std::optional<bool> NeedHandshake() const override { return !Dialed(); }

 private:
  net::ConnPtr Dialed() const {
    std::lock_guard lock(mu_);
    return conn_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  net::ConnPtr stream_;
  WebsocketConfig config_;
  ContextPtr ctx_;  // its own, not the dialer's: the handshake runs after the dial returned
  CancelFunc cancel_;
  // Held across the whole handshake and taken before mu_, never the other way round.
  Mutex dial_mu_;
  mutable std::mutex mu_;  // guards what follows; never held across I/O
  // Signalled when conn_, closed_ or read_deadline_ changes, the state a waiting read depends on.
  CondVar cv_;
  // Null until the handshake succeeds and not reset afterwards, so a copy obtained from Dialed
  // stays the current connection.
  net::ConnPtr conn_;
  bool closed_ = false;
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
};

}  // namespace

Result<net::ConnPtr> StreamWebsocketConn(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         WebsocketConfig config) {
  // Runs first because "ed" in the path can turn early data on, and this in turn selects the kind
  // of connection returned.
  ApplyEarlyDataParameter(config);
  if (config.MaxEarlyData > 0)
    return net::ConnPtr(std::make_shared<EarlyDataConn>(conn, std::move(config)));
  return ClientHandshake(ctx, conn, config, {});
}

}  // namespace torvane::transport::websocket
