#pragma once
// A ShadowsocksR server for tests, written from the server's side of the wire formats: each
// accepted connection goes through the obfuscation's server half, the stream cipher and the
// protocol's server half; then the SOCKS target is read and the stream echoed (or kept). A UDP
// socket does the same for datagrams, answering each from the address it named. `tamper`
// corrupts one byte of the second frame the server sends, so that a client meets its error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/shadowsocks/primitives.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "core/transport/ssr/protocol/protocol.h"
#include "testing/conn.h"
#include "testing/server.h"

namespace torvane::transport::ssr::testing {

using tools::Bytes;

struct ServerOptions {
  std::string obfs = "plain";
  std::string protocol = "origin";
  // The server uses only what follows the first colon, as the user's key. Without a colon the
  // cipher's key takes its place.
  std::string protocol_param;
  std::string cipher = "aes-256-cfb";
  std::string password = "ssr-test-pass";
  // On streams this counts frames over the life of one codec, so only the second is damaged. For
  // datagrams every auth_aes128 and auth_chain answer is damaged, and "origin" is left alone in
  // both cases.
  bool tamper = false;
  bool short_first_frame = false;  // auth_chain: a first frame with one byte where two must be
};

// What the server saw, for the tests to look at.
struct Seen {
  // Guards all the fields below, which connection threads write while a test may be reading them.
  // Fail takes it too, so a caller must not hold it when reporting.
  std::mutex mu;
  std::string http_request;   // the head of the fake HTTP request
  Bytes client_hello;         // the TLS obfuscation's hello record
  Bytes finishing_flight;     // the client's ChangeCipherSpec and finished record
  size_t random_head = 0;     // the length of random_head's head
  std::vector<Bytes> targets;  // the SOCKS targets, in order
  // Per protocol frame the client sent (its header counts as one): its length on the wire and
  // the data it carried.
  std::vector<size_t> frame_wire, frame_data;
  // Only the first report is kept, since later ones are often just its consequences.
  std::string error;          // the first thing that did not check
  void Fail(const std::string& what) {
    std::lock_guard lock(mu);
    if (error.empty()) error = what;
  }
};

// The "dummy" cipher has no key of its own, so 16 bytes are derived from the password. Any other
// name has to be a stream cipher, because the key is read straight off the cipher object.
inline Bytes KeyOf(const ServerOptions& o) {
  if (o.cipher == "dummy") return shadowsocks::core::Kdf(o.password, 16);
  auto c = shadowsocks::core::PickCipher(o.cipher, {}, o.password);
  return std::dynamic_pointer_cast<const shadowsocks::core::StreamCipher>(*c)->Key;
}

inline void Random(std::span<uint8_t> b) { (void)shadowsocks::RandomBytes(b); }
inline Bytes RandomBytes(size_t n) {
  Bytes b(n);
  Random(b);
  return b;
}
inline void BE16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// --- the obfuscations' server halves ---

class HttpServerConn final : public net::ConnWrapper {
 public:
  HttpServerConn(net::ConnPtr c, std::shared_ptr<Seen> seen)
      : ConnWrapper(std::move(c)), seen_(std::move(seen)) {}
  // The first call consumes the whole request head and puts the bytes hidden in it into pending_;
  // later calls drain that before they touch the connection again.
  net::IoResult Read(std::span<uint8_t> p) override {
    if (!got_head_) {
      std::string head;
      uint8_t b[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto r = inner_->Read(b);
        head.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) return {0, r.err};
      }
      const size_t end = head.find("\r\n\r\n");
      {
        std::lock_guard lock(seen_->mu);
        seen_->http_request = head.substr(0, end + 4);
      }
      const size_t slash = head.find('/'), space = head.find(' ', slash);
      // Takes the %XX groups that follow the first slash and stops at anything else. "GET /%01%7f
      // HTTP/1.1" yields the bytes 0x01 and 0x7f, and the space ends the loop.
      for (size_t i = slash + 1; i + 2 < space + 1 && head[i] == '%'; i += 3)
        pending_.push_back(static_cast<uint8_t>(std::stoi(head.substr(i + 1, 2), nullptr, 16)));
      // What came after the blank line is the continuation of the path's bytes, so it has to be
      // added after them.
      pending_.insert(pending_.end(), head.begin() + static_cast<ptrdiff_t>(end + 4), head.end());
      got_head_ = true;
    }
    if (!pending_.empty()) {
      const size_t n = std::min(p.size(), pending_.size());
      std::memcpy(p.data(), pending_.data(), n);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
      return {n, Error()};
    }
    return inner_->Read(p);
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // The response head goes out once, in the same write as the first data.
    if (!sent_head_) {
      sent_head_ = true;
      std::string h =
          "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
          "Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n";
      Bytes out(h.begin(), h.end());
      out.insert(out.end(), p.begin(), p.end());
      auto r = inner_->Write(out);
      // The caller counts its own bytes, so the result leaves out the added head, and a failed
      // write reports none.
      return {r.err ? 0 : p.size(), r.err};
    }
    return inner_->Write(p);
  }

 private:
  std::shared_ptr<Seen> seen_;
  bool got_head_ = false, sent_head_ = false;
  Bytes pending_;
};

// Swallows the first thing the client sends, answers it with random bytes and from then on passes
// reads straight through. The head is not handed up, since it carries no data of the layers above.
class RandomHeadServerConn final : public net::ConnWrapper {
 public:
  RandomHeadServerConn(net::ConnPtr c, std::shared_ptr<Seen> seen)
      : ConnWrapper(std::move(c)), seen_(std::move(seen)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    if (!answered_) {
      uint8_t head[256];
      // One read has to deliver the complete head: its length is taken as the head's length and
      // its last four bytes as the checksum.
      auto r = inner_->Read(head);
      if (r.err) return {0, r.err};
      const uint32_t crc = ~tools::CRC32(std::span(head, r.n - 4));
      if (r.n < 8 || tools::LE32(head + r.n - 4) != crc) seen_->Fail("random_head crc");
      {
        std::lock_guard lock(seen_->mu);
        seen_->random_head = r.n;
      }
      answered_ = true;
      Bytes answer = RandomBytes(20);
      // The client holds its data back until it has an answer, so this must be sent before the
      // read below can get anything.
      if (auto w = inner_->Write(answer); w.err) return {0, w.err};
    }
    return inner_->Read(p);
  }

 private:
  std::shared_ptr<Seen> seen_;
  bool answered_ = false;
};

// Speaks the server side of the TLS-like handshake on the first Read, then strips and adds record
// headers. Write does not start the handshake, so it may be used only after a Read has completed
// it.
class TLSTicketServerConn final : public net::ConnWrapper {
 public:
  TLSTicketServerConn(net::ConnPtr c, Bytes key, std::shared_ptr<Seen> seen)
      : ConnWrapper(std::move(c)), key_(std::move(key)), seen_(std::move(seen)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    if (!established_) {
      if (Error e = Handshake()) return {0, e};
    }
    // A loop and not a single test, so that an empty record is skipped instead of being returned
    // as a read of zero bytes.
    while (off_ == plain_.size()) {
      plain_.clear();
      off_ = 0;
      uint8_t h[5];
      if (auto r = net::ReadFull(*inner_, h); r.err) return {0, r.err};
      if (h[0] != 0x17 || h[1] != 3 || h[2] != 3) seen_->Fail("tls record magic");
      plain_.resize(size_t(h[3]) << 8 | h[4]);
      if (auto r = net::ReadFull(*inner_, plain_); r.err) return {0, r.err};
    }
    const size_t n = std::min(p.size(), plain_.size() - off_);
    std::memcpy(p.data(), plain_.data() + off_, n);
    off_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    Bytes out;
    // 16000 stays below the 16384 bytes that TLS allows in a record. A write of 40000 becomes
    // records of 16000, 16000 and 8000, sent together in one write below.
    for (size_t at = 0; at < p.size(); at += 16000) {
      const size_t n = std::min<size_t>(16000, p.size() - at);
      out.insert(out.end(), {0x17, 0x03, 0x03});
      BE16(out, n);
      out.insert(out.end(), p.begin() + static_cast<ptrdiff_t>(at),
                 p.begin() + static_cast<ptrdiff_t>(at + n));
    }
    auto r = inner_->Write(out);
    return {r.err ? 0 : p.size(), r.err};
  }

 private:
  Error Handshake() {
    Bytes hello(5);
    if (auto r = net::ReadFull(*inner_, hello); r.err) return r.err;
    hello.resize(5 + (size_t(hello[3]) << 8 | hello[4]));
    if (auto r = net::ReadFull(*inner_, std::span(hello).subspan(5)); r.err) return r.err;
    // The session id ends at byte 76: 5 of record header, 4 of handshake header, 2 of version, 32
    // of random and 1 length byte put its start at 44.
    if (hello.size() < 76) return Error::New("short hello");
    // Every tag of the handshake takes the client id as input, so this has to come before the
    // first TicketTag call.
    client_id_.assign(hello.begin() + 44, hello.begin() + 76);
    // The 32-byte random is split: 22 bytes from offset 11 are free, and the last 10, from offset
    // 33, are the tag over them.
    auto tag = obfs::TicketTag(key_, client_id_, std::span(hello).subspan(11, 22));
    if (std::memcmp(tag.data(), hello.data() + 33, 10) != 0) seen_->Fail("hello tag");
    {
      std::lock_guard lock(seen_->mu);
      seen_->client_hello = hello;
    }
    Bytes body{0x03, 0x03};
    Bytes r22 = RandomBytes(22);
    body.insert(body.end(), r22.begin(), r22.end());
    auto t = obfs::TicketTag(key_, client_id_, r22);
    body.insert(body.end(), t.begin(), t.end());
    body.push_back(0x20);
    body.insert(body.end(), client_id_.begin(), client_id_.end());
    body.insert(body.end(), {0xc0, 0x2f, 0x00, 0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00});
    Bytes flight{0x16, 0x03, 0x03};
    // The record length also covers the four bytes of handshake type and length, so a body of 77
    // gives 81 here and 77 in the inner field.
    BE16(flight, body.size() + 4);
    flight.insert(flight.end(), {0x02, 0x00});
    BE16(flight, body.size());
    flight.insert(flight.end(), body.begin(), body.end());
    flight.insert(flight.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    Bytes r = RandomBytes(22);
    flight.insert(flight.end(), r.begin(), r.end());
    // This tag covers the whole flight so far, so nothing may be added or changed between
    // computing and appending it. With the 22 random bytes it fills the 0x20 bytes announced for
    // the last record.
    auto last = obfs::TicketTag(key_, client_id_, flight);
    flight.insert(flight.end(), last.begin(), last.end());
    if (auto w = inner_->Write(flight); w.err) return w.err;
    // Exactly 43 bytes, 33 covered by the tag and 10 of tag. Reading more would eat into the data
    // records that may follow at once.
    Bytes finish(43);
    if (auto rr = net::ReadFull(*inner_, finish); rr.err) return rr.err;
    auto ftag = obfs::TicketTag(key_, client_id_, std::span(finish).first(33));
    if (std::memcmp(ftag.data(), finish.data() + 33, 10) != 0 || finish[0] != 0x14)
      seen_->Fail("finishing flight");
    {
      std::lock_guard lock(seen_->mu);
      seen_->finishing_flight = finish;
    }
    established_ = true;
    return Error();
  }

  Bytes key_, client_id_;
  std::shared_ptr<Seen> seen_;
  bool established_ = false;
  Bytes plain_;
  // How much of plain_ has been handed out; the next record is read only when this reaches its
  // size.
  size_t off_ = 0;
};

inline net::ConnPtr ObfsServer(const ServerOptions& o, net::ConnPtr c, const Bytes& key,
                               const std::shared_ptr<Seen>& seen) {
  if (o.obfs == "http_simple" || o.obfs == "http_post")
    return std::make_shared<HttpServerConn>(std::move(c), seen);
  if (o.obfs == "random_head") return std::make_shared<RandomHeadServerConn>(std::move(c), seen);
  if (o.obfs.rfind("tls1.2_ticket", 0) == 0)
    return std::make_shared<TLSTicketServerConn>(std::move(c), key, seen);
  // "plain" and any name not matched above add no layer, so the connection is handed back as it
  // is.
  return c;
}

inline int ObfsOverhead(const std::string& obfs) {
  return obfs.rfind("tls1.2_ticket", 0) == 0 ? 5 : 0;
}

// --- the protocols' server halves ---

// The user of a protocol parameter as the server knows it.
inline Bytes UserKey(const ServerOptions& o, const Bytes& key) {
  const size_t colon = o.protocol_param.find(':');
  if (colon == std::string::npos) return key;
  // For "7:secret" this is "secret". The auth_aes128 protocols use its digest, 16 bytes for MD5
  // and 20 for SHA-1, and the others its bytes as they stand.
  std::string k = o.protocol_param.substr(colon + 1);
  std::span<const uint8_t> kb(reinterpret_cast<const uint8_t*>(k.data()), k.size());
  if (o.protocol == "auth_aes128_md5") {
    auto d = tools::MD5Sum(kb);
    return Bytes(d.begin(), d.end());
  }
  if (o.protocol == "auth_aes128_sha1") {
    auto d = tools::SHA1Sum(kb);
    return Bytes(d.begin(), d.end());
  }
  return Bytes(kb.begin(), kb.end());
}

// Returns the first n bytes of the HMAC; n may be at most 16 for MD5 and 20 for SHA-1.
inline Bytes Mac(bool sha1, std::span<const uint8_t> key, std::span<const uint8_t> data, size_t n) {
  if (sha1) {
    auto m = tools::HmacSHA1(key, data);
    return Bytes(m.begin(), m.begin() + static_cast<ptrdiff_t>(n));
  }
  auto m = tools::HmacMD5(key, data);
  return Bytes(m.begin(), m.begin() + static_cast<ptrdiff_t>(n));
}

inline Bytes Join(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Appends the frame counter to the user key, low byte first: 258 adds 02 01 00 00. Since the
// counter is part of the MAC key, a frame that is repeated or out of order does not verify.
inline Bytes CounterKey(const Bytes& user_key, uint32_t id) {
  Bytes k = user_key;
  for (int i = 0; i < 4; ++i) k.push_back(static_cast<uint8_t>(id >> (8 * i)));
  return k;
}

// Undoes AuthData's PutEncryptedData. Decrypting the bare block is enough, as CBC with a zero IV
// changes nothing in a single block. The salt is the protocol's name, so both ends must spell it
// alike.
inline Error OpenBlock(const Bytes& user_key, std::string_view salt, const uint8_t* in,
                       uint8_t out[16]) {
  auto k = shadowsocks::core::Kdf(tools::Base64(user_key) + std::string(salt), 16);
  return tools::DecryptBlockAES128(k, in, out);
}

// The server's codec of one connection: Decode takes what the client sent (false: wait for
// more; an error text: broken), Encode makes the frames of an answer.
class ServerCodec {
 public:
  ServerCodec(const ServerOptions& o, Bytes key, Bytes iv, std::shared_ptr<Seen> seen)
      : o_(o), key_(std::move(key)), iv_(std::move(iv)), seen_(std::move(seen)),
        user_key_(UserKey(o, key_)) {}

  // Appends what whole frames of in carry to out, dropping them from in.
  Error Decode(Bytes& in, Bytes& out) {
    for (;;) {
      size_t used = 0;
      const size_t before = out.size();
      Error e = DecodeOne(in, out, used);
      if (e) return e;
      // Nothing consumed and no error means that the rest of a frame is still to come; in keeps
      // the partial frame for the next call.
      if (used == 0) return Error();
      {
        std::lock_guard lock(seen_->mu);
        seen_->frame_wire.push_back(used);
        seen_->frame_data.push_back(out.size() - before);
      }
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(used));
    }
  }

  Bytes Encode(std::span<const uint8_t> data) {
    Bytes out;
    const size_t limit = o_.protocol == "auth_chain_a" || o_.protocol == "auth_chain_b" ? 2800 : 8100;
    if (o_.protocol == "origin") return Bytes(data.begin(), data.end());
    // The second condition lets an empty write through once, so that it still makes a frame
    // without data; the break below then ends the loop.
    for (size_t at = 0; at < data.size() || (at == 0 && data.empty());) {
      const size_t n = std::min(limit, data.size() - at);
      Bytes frame = Frame(data.subspan(at, n));
      // The last byte belongs to the frame's checksum, so the length stays right and the client
      // fails on the checksum and not on the framing. sent_ runs on across calls.
      if (o_.tamper && ++sent_ == 2) frame[frame.size() - 1] ^= 0x5a;
      out.insert(out.end(), frame.begin(), frame.end());
      at += n;
      if (n == 0) break;
    }
    return out;
  }

  // Datagrams.
  Result<Bytes> DecodePacket(std::span<const uint8_t> p) {
    if (o_.protocol.rfind("auth_aes128", 0) == 0) {
      const bool sha1 = o_.protocol == "auth_aes128_sha1";
      if (p.size() < 8) return Error::New("short datagram");
      const size_t n = p.size();
      if (Mac(sha1, user_key_, p.first(n - 4), 4) != Bytes(p.end() - 4, p.end()))
        return Error::New("datagram mac");
      // The last four bytes are the MAC. The four before them are covered by it but dropped
      // without being compared with anything.
      return Bytes(p.begin(), p.end() - 8);
    }
    if (o_.protocol.rfind("auth_chain", 0) == 0) {
      const size_t n = p.size();
      if (n < 9) return Error::New("short datagram");
      if (tools::HmacMD5(user_key_, p.first(n - 1))[0] != p[n - 1])
        return Error::New("datagram mac");
      // A client datagram ends in three random bytes, four more bytes and the MAC byte. The hash
      // of the three gives both the padding length and the RC4 key. With n = 60 and r = 12 the
      // data is the first 40 bytes.
      auto md5 = tools::HmacMD5(key_, p.subspan(n - 8, 3));
      tools::XorShift128Plus g;
      g.InitFromBin(md5);
      const size_t r = g.Next() % 127;
      Bytes data(p.begin(), p.begin() + static_cast<ptrdiff_t>(n - 8 - r));
      auto rc4 = shadowsocks::NewKeyStream(shadowsocks::StreamKind::Rc4,
                                           protocol::AuthChainRC4Key(user_key_, md5), {}, false);
      rc4->XOR(data.data(), data.data(), data.size());
      return data;
    }
    return Bytes(p.begin(), p.end());
  }

  Bytes EncodePacket(std::span<const uint8_t> data) {
    Bytes out(data.begin(), data.end());
    if (o_.protocol.rfind("auth_aes128", 0) == 0) {
      // Answers are signed with the cipher's key, while requests are checked with the user's. The
      // two differ as soon as the parameter names a user.
      auto m = Mac(o_.protocol == "auth_aes128_sha1", key_, data, 4);
      out.insert(out.end(), m.begin(), m.end());
      if (o_.tamper) out.back() ^= 1;
    } else if (o_.protocol.rfind("auth_chain", 0) == 0) {
      // All seven bytes seed the hash in this direction, against three in a client's datagram.
      Bytes r7 = RandomBytes(7);
      auto md5 = tools::HmacMD5(key_, r7);
      tools::XorShift128Plus g;
      g.InitFromBin(md5);
      const size_t r = g.Next() % 127;
      auto rc4 = shadowsocks::NewKeyStream(shadowsocks::StreamKind::Rc4,
                                           protocol::AuthChainRC4Key(user_key_, md5), {}, false);
      // Encrypts before the padding is added, so the key stream covers the data alone. It starts
      // afresh for each datagram, which can therefore be lost or reordered without harm to the
      // others.
      rc4->XOR(out.data(), out.data(), out.size());
      Bytes pad = RandomBytes(r);
      out.insert(out.end(), pad.begin(), pad.end());
      out.insert(out.end(), r7.begin(), r7.end());
      // The MAC byte covers everything appended so far, so it has to come last.
      out.push_back(tools::HmacMD5(user_key_, out)[0]);
      if (o_.tamper) out.back() ^= 1;
    }
    return out;
  }

 private:
  bool Chain() const { return o_.protocol.rfind("auth_chain", 0) == 0; }

  // Client and server have to get the same number here, as the padding length is not sent. The
  // generator is passed by reference because the next draw from it then places the data inside the
  // padding.
  int ChainRandLength(int len, std::span<const uint8_t> hash, tools::XorShift128Plus& g) {
    if (o_.protocol == "auth_chain_b")
      return protocol::AuthChainBRandLength(len, hash, g, list_, list2_, overhead_);
    return protocol::AuthChainARandLength(len, hash, g);
  }

  // Handles at most one frame. used stays 0 until the frame is complete and checked, which Decode
  // takes as a request for more bytes.
  Error DecodeOne(Bytes& in, Bytes& out, size_t& used) {
    const std::string& p = o_.protocol;
    if (p == "origin") {
      out.insert(out.end(), in.begin(), in.end());
      used = in.size();
      return Error();
    }
    const uint8_t* b = in.data();
    if (p == "auth_sha1_v4") {
      if (in.size() < 2) return Error();
      const size_t t = size_t(b[0]) << 8 | b[1];
      if (in.size() < t) return Error();
      if (first_) {
        // The checksum covers the length bytes, the protocol's name and the key, so a client with
        // another key fails here before its padding is looked at.
        Bytes salted = {b[0], b[1]};
        std::string name = "auth_sha1_v4";
        salted.insert(salted.end(), name.begin(), name.end());
        salted.insert(salted.end(), key_.begin(), key_.end());
        if (tools::LE32(b + 2) != tools::CRC32(salted)) return Error::New("first frame crc");
        // The stored size counts the padding block's own leading bytes. With b[6] = 5 the block
        // ends at 11, and the data begins at 23, after the 12 bytes of identity.
        const size_t start = b[6] == 0xFF ? 6 + (size_t(b[7]) << 8 | b[8]) : 6 + b[6];
        auto mac = tools::HmacSHA1(Join(iv_, key_), {b, t - 10});
        if (std::memcmp(mac.data(), b + t - 10, 10) != 0) return Error::New("first frame hmac");
        out.insert(out.end(), b + start + 12, b + t - 10);
        first_ = false;
      } else {
        if (tools::LE16(b + 2) != static_cast<uint16_t>(tools::CRC32({b, 2})))
          return Error::New("crc16");
        if (tools::LE32(b + t - 4) != tools::Adler32({b, t - 4})) return Error::New("adler");
        const size_t start = b[4] == 0xFF ? 4 + (size_t(b[5]) << 8 | b[6]) : 4 + b[4];
        out.insert(out.end(), b + start, b + t - 4);
      }
      used = t;
      return Error();
    }
    if (p.rfind("auth_aes128", 0) == 0) {
      const bool sha1 = p == "auth_aes128_sha1";
      const Bytes mac_key = Join(iv_, key_);
      if (first_) {
        // The head is one byte and its 6-byte MAC, a 4-byte user id with the 16-byte encrypted
        // block, and a 4-byte MAC over those 20. The frame's length is inside the block, so
        // nothing can be measured before all 31 are there.
        if (in.size() < 31) return Error();
        if (Mac(sha1, mac_key, {b, 1}, 6) != Bytes(b + 1, b + 7)) return Error::New("head mac");
        if (Mac(sha1, mac_key, {b + 7, 20}, 4) != Bytes(b + 27, b + 31))
          return Error::New("block mac");
        uint8_t block[16];
        if (Error e = OpenBlock(user_key_, p, b + 11, block)) return e;
        const size_t t = tools::LE16(block + 12), r = tools::LE16(block + 14);
        if (in.size() < t) return Error();
        // The first frame is signed with the user key alone and does not move recv_id_, so the
        // frame after it is the one checked with counter 1.
        if (Mac(sha1, user_key_, {b, t - 4}, 4) != Bytes(b + t - 4, b + t))
          return Error::New("auth frame mac");
        out.insert(out.end(), b + 31 + r, b + t - 4);
        first_ = false;
        used = t;
        return Error();
      }
      if (in.size() < 4) return Error();
      const Bytes key = CounterKey(user_key_, recv_id_);
      // The length has a MAC of its own, so a damaged one is reported at once instead of making
      // the decoder wait for bytes that never come.
      if (Mac(sha1, key, {b, 2}, 2) != Bytes(b + 2, b + 4)) return Error::New("length mac");
      const size_t t = tools::LE16(b);
      if (in.size() < t) return Error();
      if (Mac(sha1, key, {b, t - 4}, 4) != Bytes(b + t - 4, b + t)) return Error::New("frame mac");
      const size_t start = b[4] == 0xFF ? 4 + size_t(tools::LE16(b + 5)) : 4 + size_t(b[4]);
      out.insert(out.end(), b + start, b + t - 4);
      ++recv_id_;
      used = t;
      return Error();
    }
    // auth_chain
    if (first_) {
      if (in.size() < 36) return Error();
      // The two hashes of the header start two separate chains, this one for the client's frames
      // and the one over bytes 12 to 31 for the server's. Each gives the length mask and the
      // padding of the first frame in its direction.
      last_client_hash_ = tools::HmacMD5(Join(iv_, key_), {b, 4});
      if (std::memcmp(last_client_hash_.data(), b + 4, 8) != 0) return Error::New("chain head");
      uint8_t block[16];
      if (Error e = OpenBlock(user_key_, p, b + 16, block)) return e;
      // The client announces its overhead in the block. auth_chain_b's padding depends on it, so
      // it has to be known before the first data frame.
      overhead_ = tools::LE16(block + 12);
      last_server_hash_ = tools::HmacMD5(user_key_, {b + 12, 20});
      if (std::memcmp(last_server_hash_.data(), b + 32, 4) != 0) return Error::New("chain head mac");
      const Bytes rc4 = protocol::AuthChainRC4Key(user_key_, last_client_hash_);
      // Both directions use the same RC4 key but each has its own key stream, which runs on from
      // frame to frame.
      dec_ = shadowsocks::NewKeyStream(shadowsocks::StreamKind::Rc4, rc4, {}, false);
      enc_ = shadowsocks::NewKeyStream(shadowsocks::StreamKind::Rc4, rc4, {}, false);
      if (p == "auth_chain_b") protocol::InitDataSize(key_, list_, list2_);
      first_ = false;
      used = 36;
      return Error();
    }
    if (in.size() < 4) return Error();
    // The length is masked with the last two bytes of the previous hash. If those read 0x1234, a
    // length of 100 (0x0064) travels as 0x1250.
    const int len = tools::LE16(b) ^ tools::LE16(last_client_hash_.data() + 14);
    const int r = ChainRandLength(len, last_client_hash_, random_client_);
    const size_t l = static_cast<size_t>(len + r);
    // Returning here leaves the hash and the counter as they were, so the next attempt works out
    // the same length and padding. The 4 is the masked length and the two MAC bytes.
    if (in.size() < l + 4) return Error();
    auto h = tools::HmacMD5(CounterKey(user_key_, recv_id_), {b, l + 2});
    if (std::memcmp(h.data(), b + l + 2, 2) != 0) return Error::New("chain frame mac");
    // The full hash replaces the old one only after that has served for this frame's length and
    // padding; the next frame depends on it.
    last_client_hash_ = h;
    // The data lies somewhere inside the padding. With r = 50 the draw gives 0 to 49 bytes of
    // padding in front, and the rest follows the data. Frame tests the same condition before it
    // draws.
    const size_t pos =
        len == 0 || r == 0 ? 2 : 2 + (random_client_.Next() % 8589934609ull) % static_cast<uint64_t>(r);
    Bytes data(b + pos, b + pos + len);
    dec_->XOR(data.data(), data.data(), data.size());
    out.insert(out.end(), data.begin(), data.end());
    ++recv_id_;
    used = l + 4;
    return Error();
  }

  Bytes Frame(std::span<const uint8_t> d) {
    const std::string& p = o_.protocol;
    Bytes f;
    if (p == "auth_sha1_v4" || p.rfind("auth_aes128", 0) == 0) {
      const bool sha1v4 = p == "auth_sha1_v4";
      const size_t r = d.size() < 1000 ? 130 : 10;  // both padding forms
      // Has to match the finished frame: 4 bytes of length and check, the padding block and a
      // 4-byte checksum. Twelve bytes of data give 12 + 130 + 11 = 153.
      const size_t t = d.size() + r + (r >= 128 ? 11 : 9);
      if (sha1v4) {
        BE16(f, t);
        // At this point f holds just the two length bytes, and those are all that the checksum
        // covers.
        const uint32_t crc = tools::CRC32(f);
        f.push_back(static_cast<uint8_t>(crc));
        f.push_back(static_cast<uint8_t>(crc >> 8));
      } else {
        f.push_back(static_cast<uint8_t>(t));
        f.push_back(static_cast<uint8_t>(t >> 8));
        auto m = Mac(p == "auth_aes128_sha1", CounterKey(user_key_, send_id_), f, 2);
        f.insert(f.end(), m.begin(), m.end());
      }
      protocol::PackRandData(f, r, !sha1v4);
      f.insert(f.end(), d.begin(), d.end());
      if (sha1v4) {
        const uint32_t a = tools::Adler32(f);
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(a >> (8 * i)));
      } else {
        auto m = Mac(p == "auth_aes128_sha1", CounterKey(user_key_, send_id_), f, 4);
        f.insert(f.end(), m.begin(), m.end());
      }
      ++send_id_;
      return f;
    }
    // auth_chain: the first frame's data starts with two bytes that are not data.
    Bytes data(d.begin(), d.end());
    // send_id_ starts at 1 and grows with each frame, so this holds for the first one only. "one"
    // leaves as five bytes, while the short variant sends a single byte.
    if (send_id_ == 1) {
      if (o_.short_first_frame) data = {0xAB};
      else data.insert(data.begin(), {0xAB, 0xCD});
    }
    // Taken after the two extra bytes went in, because the length mask and the padding both count
    // them.
    const int len = static_cast<int>(data.size());
    const int r = ChainRandLength(len, last_server_hash_, random_server_);
    f.resize(2);
    tools::PutLE16(f.data(), static_cast<uint16_t>(len ^ tools::LE16(last_server_hash_.data() + 14)));
    enc_->XOR(data.data(), data.data(), data.size());
    if (len == 0 || r == 0) {
      // Without data or padding there is no position to draw; a remainder by r = 0 would be
      // undefined.
      Bytes pad = RandomBytes(static_cast<size_t>(r));
      f.insert(f.end(), data.begin(), data.end());
      f.insert(f.end(), pad.begin(), pad.end());
    } else {
      const size_t pos = (random_server_.Next() % 8589934609ull) % static_cast<uint64_t>(r);
      Bytes a = RandomBytes(pos), z = RandomBytes(static_cast<size_t>(r) - pos);
      f.insert(f.end(), a.begin(), a.end());
      f.insert(f.end(), data.begin(), data.end());
      f.insert(f.end(), z.begin(), z.end());
    }
    // Covers the masked length and the whole body. Two bytes of it are sent, but all sixteen are
    // kept as the start of the next frame, so it must not be replaced before the length above is
    // masked.
    last_server_hash_ = tools::HmacMD5(CounterKey(user_key_, send_id_), f);
    f.insert(f.end(), last_server_hash_.begin(), last_server_hash_.begin() + 2);
    ++send_id_;
    return f;
  }

  ServerOptions o_;
  Bytes key_, iv_;
  std::shared_ptr<Seen> seen_;
  // Computed from key_ in the constructor, so it has to stay declared after key_: members are
  // initialised in the order of their declaration.
  Bytes user_key_;
  bool first_ = true;
  uint32_t recv_id_ = 1, send_id_ = 1;
  int sent_ = 0;
  std::array<uint8_t, 16> last_client_hash_{}, last_server_hash_{};
  // Set up by auth_chain's header and null before that, so Encode cannot be used for those
  // protocols until Decode has seen the header.
  shadowsocks::KeyStreamPtr enc_, dec_;
  tools::XorShift128Plus random_client_, random_server_;
  std::vector<int> list_, list2_;
  int overhead_ = 0;
};

// The protocol's server half as a connection (over the cipher's).
class ProtocolServerConn final : public net::ConnWrapper {
 public:
  ProtocolServerConn(net::ConnPtr c, std::unique_ptr<ServerCodec> codec)
      : ConnWrapper(std::move(c)), codec_(std::move(codec)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    // A header or a partial frame yields no data, so reading goes on until there is something to
    // return.
    while (plain_.empty()) {
      uint8_t b[32768];
      auto r = inner_->Read(b);
      in_.insert(in_.end(), b, b + r.n);
      // Decoding comes before the look at r.err, so that bytes arriving together with an error
      // still count. If they yield data, that is returned and the error is passed over for this
      // call.
      if (Error e = codec_->Decode(in_, plain_)) return {0, e};
      if (r.err && plain_.empty()) return {0, r.err};
    }
    const size_t n = std::min(p.size(), plain_.size());
    std::memcpy(p.data(), plain_.data(), n);
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<ptrdiff_t>(n));
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    Bytes out = codec_->Encode(p);
    auto r = inner_->Write(out);
    return {r.err ? 0 : p.size(), r.err};
  }

 private:
  std::unique_ptr<ServerCodec> codec_;
  Bytes in_, plain_;
};

// One accepted connection taken through the server halves up to the target; the stream that
// is left carries the client's data. Null when a layer failed (in seen->error).
inline net::ConnPtr ServerStream(const ServerOptions& o, net::ConnPtr c,
                                 const std::shared_ptr<Seen>& seen) {
  const Bytes key = KeyOf(o);
  c = ObfsServer(o, std::move(c), key, seen);
  auto cipher = shadowsocks::core::PickCipher(o.cipher, {}, o.password);
  if (!cipher.ok()) return nullptr;
  c = (*cipher)->StreamConn(c);
  Bytes iv;
  if (auto* s = dynamic_cast<shadowsocks::shadowstream::Conn*>(c.get())) {
    // The first frame's MAC is keyed with the IV, so it is fetched here before the codec is built.
    // A cipher without a stream connection leaves iv empty.
    auto r = s->ObtainReadIV();
    if (!r.ok()) return nullptr;
    iv = *r;
  }
  if (o.protocol != "origin")
    c = std::make_shared<ProtocolServerConn>(c, std::make_unique<ServerCodec>(o, key, iv, seen));
  auto target = socks5::ReadAddr0(*c);
  if (!target.ok()) {
    seen->Fail("target: " + target.error().Text());
    return nullptr;
  }
  std::lock_guard lock(seen->mu);
  seen->targets.emplace_back(target->bytes().begin(), target->bytes().end());
  return c;
}

// The client's layers over c as the adapter stacks them (obfs, cipher, protocol).
inline net::ConnPtr ClientStream(const ServerOptions& o, net::ConnPtr c, const std::string& host,
                                 int port) {
  const Bytes key = KeyOf(o);
  auto cipher = shadowsocks::core::PickCipher(o.cipher, {}, o.password);
  int iv_size = 0;
  if (auto* s = dynamic_cast<const shadowsocks::core::StreamCipher*>(cipher->get()))
    iv_size = static_cast<int>(s->Stream->IVSize());
  auto picked = obfs::PickObfs(o.obfs, {host, port, key, iv_size, "", tools::SystemUnixTime});
  auto proto = protocol::PickProtocol(o.protocol, {key, picked->overhead, o.protocol_param});
  c = (*cipher)->StreamConn(picked->obfs->StreamConn(std::move(c)));
  Bytes iv;
  // Fixes the write IV before anything is sent, so the protocol signs its first frame with the
  // same IV that the cipher puts on the wire.
  if (auto* s = dynamic_cast<shadowsocks::shadowstream::Conn*>(c.get())) iv = *s->ObtainWriteIV();
  return (*proto)->StreamConn(c, iv);
}

// A client stack and the server halves over one TCP connection, the target (an IPv4 address)
// written and read already.
struct Pair {
  net::ConnPtr client, server;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};
inline Pair Connect(const ServerOptions& o) {
  static const uint8_t kTarget[] = {1, 127, 0, 0, 1, 0, 80};
  Pair p;
  auto [a, b] = torvane::testing::TcpPair();
  p.client = ClientStream(o, a, "h.test", 443);
  // Runs on a thread of its own because the server's handshake blocks until the client writes and
  // reads. The lambda refers to p, so get() must return before this function does.
  auto server = std::async(std::launch::async,
                           [&, b = b] { return ServerStream(o, b, p.seen); });
  EXPECT_EQ(p.client->Write(kTarget).n, sizeof kTarget);
  // Obfuscations that wait for the server's answer send only once the client reads.
  auto reader = std::async(std::launch::async, [c = p.client] {
    // No data is coming, so this read exists only to drive the client's handshake and then runs
    // into the deadline. Clearing the deadline afterwards keeps later reads from failing at once.
    c->SetReadDeadline(After(std::chrono::milliseconds(200)));
    uint8_t one[1];
    c->Read(one);
    c->SetReadDeadline(kNoDeadline);
  });
  p.server = server.get();
  reader.get();
  return p;
}

// A TCP server (echoing every stream) and a UDP server (echoing every datagram to the address
// it came from, answered as coming from its target) on loopback.
class Server {
 public:
  explicit Server(ServerOptions o) : o_(std::move(o)), seen_(std::make_shared<Seen>()),
        tcp_([this](net::ConnPtr c) { Serve(std::move(c)); }) {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    if (pc.ok()) {
      udp_ = *pc;
      udp_thread_ = std::thread([this] { ServeUDP(); });
    }
  }
  ~Server() {
    // Closing the socket ends the blocked ReadFrom with NetClosing, on which ServeUDP returns.
    // Joining first would wait forever.
    if (udp_) udp_->Close();
    if (udp_thread_.joinable()) udp_thread_.join();
  }
  uint16_t Port() const { return tcp_.Port(); }
  uint16_t UDPPort() const { return udp_ ? udp_->LocalAddr().AddrPort().Port() : 0; }
  Seen& Saw() { return *seen_; }

 private:
  void Serve(net::ConnPtr conn) {
    auto c = ServerStream(o_, conn, seen_);
    if (!c) {
      conn->Close();
      return;
    }
    uint8_t buf[65536];
    for (;;) {
      auto r = c->Read(buf);
      if (r.n && c->Write(std::span(buf, r.n)).err) break;
      if (r.err) {
        // The end of the stream and a closed connection are how a test normally finishes; anything
        // else, such as a frame that fails its check, is recorded.
        if (!Is(r.err, errors::EOF_) && !Is(r.err, errors::NetClosing)) seen_->Fail(r.err.Text());
        break;
      }
    }
    conn->Close();
  }

  void ServeUDP() {
    auto cipher = shadowsocks::core::PickCipher(o_.cipher, {}, o_.password);
    auto pc = (*cipher)->PacketConn(net::packet::NewEnhancePacketConn(udp_));
    // One codec serves every sender, as its datagram methods keep nothing between calls. They do
    // not use the IV either, so it is left empty.
    ServerCodec codec(o_, KeyOf(o_), {}, seen_);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      net::Addr from;
      auto r = pc->ReadFrom(buf, from);
      if (r.err) {
        if (Is(r.err, errors::NetClosing)) return;
        continue;
      }
      auto plain = codec.DecodePacket(std::span(buf.data(), r.n));
      if (!plain.ok()) {
        seen_->Fail("datagram: " + plain.error().Text());
        continue;
      }
      // The answer comes from the target the datagram named, with the payload.
      Bytes answer = codec.EncodePacket(*plain);
      pc->WriteTo(answer, from);
    }
  }

  ServerOptions o_;
  std::shared_ptr<Seen> seen_;
  // Declared after o_ and seen_ because its handler uses both and may run as soon as a connection
  // is accepted; it is also destroyed before them.
  torvane::testing::Server tcp_;
  net::PacketConnPtr udp_;
  std::thread udp_thread_;
};

}  // namespace torvane::transport::ssr::testing
