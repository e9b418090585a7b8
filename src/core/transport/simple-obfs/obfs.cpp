#include "core/transport/simple-obfs/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <random>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/pool.h"

namespace torvane::transport::simpleobfs {

namespace {

constexpr size_t kChunk = 16384;
// The most the fake HTTP request carries as its body.
constexpr size_t kMaxFirstBody = 16384;

uint32_t RandomBelow(uint32_t n) {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v % n;
}

// 16 random bytes in URL-safe base64 with padding (24 characters).
std::string RandomKey() {
  uint8_t raw[16];
  RAND_bytes(raw, sizeof raw);
  char out[25];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), raw, sizeof raw);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return std::string(out, 24);
}

void Put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The server banner's version, drawn once per process.
const std::pair<uint32_t, uint32_t>& Banner() {
  static const std::pair<uint32_t, uint32_t> v{RandomBelow(11), RandomBelow(12)};
  return v;
}

// --- HTTP mode ---

class HTTPObfs final : public net::ConnWrapper {
 public:
  HTTPObfs(net::ConnPtr c, std::string host, std::string port)
      : ConnWrapper(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  net::IoResult Read(std::span<uint8_t> b) override {
    if (!first_response_) return off_ < pending_.size() ? Drain(b) : inner_->Read(b);
    // Up to the end of the response header, which may arrive in pieces and over several calls
    // (a deadline may end one); the header itself is not looked at.
    if (!pending_.data()) {
      pending_ = pool::Get(kMaxResponseHead);
      have_ = 0;
    }
    for (;;) {
      if (have_ == pending_.size()) {
        pending_.Reset();
        return {0, errors::EOF_};
      }
      auto r = inner_->Read(std::span(pending_.data() + have_, pending_.size() - have_));
      have_ += r.n;
      std::string_view seen(reinterpret_cast<const char*>(pending_.data()), have_);
      if (size_t end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
        first_response_ = false;
        pending_.resize(have_);
        off_ = end + 4;
        if (off_ < have_) return Drain(b);
        pending_.Reset();
        off_ = 0;
        if (r.err) return {0, r.err};
        return inner_->Read(b);
      }
      if (r.err) return {0, r.err};
    }
  }

  net::IoResult Write(std::span<const uint8_t> b) override {
    if (!first_request_) return inner_->Write(b);
    if (b.empty()) return {};  // the request waits for data to carry
    // The request carries at most one chunk as its body; the rest follows as plain stream.
    const std::span<const uint8_t> body = b.first(std::min(b.size(), kMaxFirstBody));
    std::string host = port_ == "80" ? host_ : host_ + ":" + port_;
    std::string head = Format(
        "GET / HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/7.%d.%d\r\nUpgrade: "
        "websocket\r\nConnection: Upgrade\r\n"
        "Sec-Websocket-Key: %s\r\nContent-Length: %d\r\n\r\n",
        host, RandomBelow(54), RandomBelow(2), RandomKey(), body.size());
    std::vector<uint8_t> req(head.begin(), head.end());
    req.insert(req.end(), body.begin(), body.end());
    first_request_ = false;
    auto r = inner_->Write(req);
    if (r.err) return {r.n > head.size() ? r.n - head.size() : 0, r.err};
    if (body.size() == b.size()) return {b.size(), Error()};
    auto rest = inner_->Write(b.subspan(body.size()));
    return {body.size() + rest.n, rest.err};
  }

  bool WriterReplaceable() const override { return !first_request_; }

 private:
  net::IoResult Drain(std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), pending_.size() - off_);
    std::memcpy(b.data(), pending_.data() + off_, n);
    off_ += n;
    if (off_ == pending_.size()) {
      pending_.Reset();
      off_ = 0;
    }
    return {n, Error()};
  }

  std::string host_, port_;
  pool::Buffer pending_;
  size_t off_ = 0;
  size_t have_ = 0;  // header bytes received so far
  bool first_request_ = true;
  bool first_response_ = true;
};

bool HeaderEquals(std::string_view head, std::string_view name, std::string_view value) {
  // The first occurrence of the header decides; names compare without regard to case.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(
        pos + 2, end == std::string_view::npos ? std::string_view::npos : end - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v == value;
      }
    }
    pos = end;
  }
  return false;
}

std::optional<size_t> ContentLength(std::string_view head) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(
        pos + 2, end == std::string_view::npos ? std::string_view::npos : end - pos - 2);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      std::string_view v = line.substr(15);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      size_t n = 0;
      if (v.empty() || v.size() > 12) return std::nullopt;
      for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      return n;
    }
    pos = end;
  }
  return 0;
}

class HTTPObfsServer final : public net::ConnWrapper {
 public:
  explicit HTTPObfsServer(net::ConnPtr c) : ConnWrapper(std::move(c)) {}

  net::IoResult Read(std::span<uint8_t> b) override {
    if (off_ < pending_.size()) return Drain(b);
    if (!first_request_) return inner_->Read(b);
    // The fake request: its header (at most 32 KiB), then its body (at most 1 MiB), gathered
    // over as many reads (and calls) as it takes.
    uint8_t piece[4096];
    for (;;) {
      if (head_end_ == std::string::npos) {
        std::string_view seen(reinterpret_cast<const char*>(in_.data()), in_.size());
        head_end_ = seen.find("\r\n\r\n");
        if (head_end_ != std::string::npos) {
          std::string_view head(reinterpret_cast<const char*>(in_.data()), head_end_ + 2);
          if (!head.starts_with("GET ") || !HeaderEquals(head, "Connection", "Upgrade"))
            return {0, errors::EOF_};
          auto length = ContentLength(head);
          if (!length) return {0, Error::New("simple-obfs: bad Content-Length")};
          if (*length > kMaxRequestBody)
            return {0, Error::New("simple-obfs: request body too long")};
          body_len_ = *length;
        } else if (in_.size() > kMaxResponseHead) {
          return {0, Error::New("simple-obfs: request header too long")};
        }
      }
      if (head_end_ != std::string::npos && in_.size() >= head_end_ + 4 + body_len_) break;
      auto r = inner_->Read(piece);
      in_.insert(in_.end(), piece, piece + r.n);
      if (r.err && r.n == 0) {
        const bool cut = r.err == errors::EOF_ && !in_.empty();
        return {0, cut ? errors::UnexpectedEOF : r.err};
      }
    }
    // The body, then any bytes behind it, are the stream's first data.
    first_request_ = false;
    const size_t start = head_end_ + 4;
    const size_t n = in_.size() - start;
    if (n == 0) {
      in_ = {};
      return inner_->Read(b);
    }
    pending_ = pool::Get(static_cast<int64_t>(n));
    pending_.resize(n);
    std::memcpy(pending_.data(), in_.data() + start, n);
    in_ = {};
    off_ = 0;
    return Drain(b);
  }

  net::IoResult Write(std::span<const uint8_t> b) override {
    if (b.empty()) return {};
    if (first_response_) {
      char date[64];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &tm);
      std::string head = Format(
          "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.%d.%d\r\nDate: %s\r\nUpgrade: "
          "websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
          Banner().first, Banner().second, std::string(date), RandomKey());
      auto r = inner_->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
      if (r.err) return {0, r.err};
      first_response_ = false;
    }
    return inner_->Write(b);
  }

  bool WriterReplaceable() const override { return !first_response_; }

 private:
  net::IoResult Drain(std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), pending_.size() - off_);
    std::memcpy(b.data(), pending_.data() + off_, n);
    off_ += n;
    if (off_ == pending_.size()) {
      pending_.Reset();
      off_ = 0;
    }
    return {n, Error()};
  }

  pool::Buffer pending_;
  size_t off_ = 0;
  std::vector<uint8_t> in_;  // the request as it arrives
  size_t head_end_ = std::string::npos;
  size_t body_len_ = 0;
  bool first_request_ = true;
  bool first_response_ = true;
};

// --- TLS mode ---

// The record framing both sides share once the handshake messages are out of the way.
class TLSBase : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  // A zero-length write sends nothing: an empty record would say nothing to the peer.
  net::IoResult Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      const size_t n = std::min(kChunk, b.size() - done);
      auto r = WriteChunk(b.subspan(done, n));
      if (r.err) return {done + r.n, r.err};
      done += n;
    }
    return {b.size(), Error()};
  }

 protected:
  virtual net::IoResult WriteFirst(std::span<const uint8_t> chunk) = 0;
  bool first_write_ = true;

  net::IoResult WriteChunk(std::span<const uint8_t> chunk) {
    if (first_write_) {
      first_write_ = false;
      return WriteFirst(chunk);
    }
    pool::Buffer rec = pool::Get(static_cast<int64_t>(5 + chunk.size()));
    rec[0] = 0x17, rec[1] = 0x03, rec[2] = 0x03;
    Put16(rec.data() + 3, chunk.size());
    if (!chunk.empty()) std::memcpy(rec.data() + 5, chunk.data(), chunk.size());
    auto r = inner_->Write(rec.span());
    return {r.err ? 0 : chunk.size(), r.err};
  }

  // What comes before the next record's length: the handshake messages once, then each
  // record's type and version. On the server, the rest of the client hello sits between the
  // first record (the session ticket) and the second: a server-name extension with a name of
  // any length, then 66 bytes of fixed extensions.
  enum class Next { FirstRecord, ServerExtensions, Record };

  // Reads record framing and payload; every position is kept in the object, so a read that
  // fails half-way (a deadline) goes on where it stopped at the next call.
  net::IoResult ReadRecords(std::span<uint8_t> b, size_t first_skip, bool server) {
    if (b.empty()) return {};
    for (;;) {
      if (remain_ > 0) {
        auto r = inner_->Read(b.first(std::min(remain_, b.size())));
        remain_ -= r.n;
        if (r.n > 0) return {r.n, Error()};
        return {0, r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err};
      }
      if (!in_header_) {
        in_header_ = true;
        skip_ = next_ == Next::FirstRecord ? first_skip : next_ == Next::ServerExtensions ? 7 : 3;
        len_have_ = 0;
      }
      while (skip_ > 0) {
        uint8_t sink[512];
        auto r = inner_->Read(std::span(sink, std::min(skip_, sizeof sink)));
        skip_ -= r.n;
        if (r.err && skip_ > 0) return {0, r.err};
      }
      while (len_have_ < 2) {
        auto r = inner_->Read(std::span(len_ + len_have_, 2 - len_have_));
        len_have_ += r.n;
        if (r.err && len_have_ < 2) return {0, r.err};
      }
      const size_t value = size_t(len_[0]) << 8 | len_[1];
      len_have_ = 0;
      if (next_ == Next::ServerExtensions) {
        // value is the server name's length: skip it, the fixed extensions and the next
        // record's type and version, then read that record's length.
        next_ = Next::Record;
        skip_ = value + 66 + 3;
        continue;
      }
      in_header_ = false;
      next_ = (next_ == Next::FirstRecord && server) ? Next::ServerExtensions : Next::Record;
      remain_ = value;  // an empty record is simply passed over
    }
  }

  size_t remain_ = 0;
  Next next_ = Next::FirstRecord;
  bool in_header_ = false;
  size_t skip_ = 0;
  uint8_t len_[2] = {};
  size_t len_have_ = 0;
};

uint32_t UnixTime() { return static_cast<uint32_t>(std::time(nullptr)); }

class TLSObfs final : public TLSBase {
 public:
  TLSObfs(net::ConnPtr c, std::string server) : TLSBase(std::move(c)), server_(std::move(server)) {}

  // The server hello, the ChangeCipherSpec record and the first data record's header come
  // before the first length.
  net::IoResult Read(std::span<uint8_t> b) override { return ReadRecords(b, 105, false); }

 private:
  net::IoResult WriteFirst(std::span<const uint8_t> chunk) override {
    auto hello = MakeClientHello(chunk, server_);
    auto r = inner_->Write(hello);
    return {chunk.size(), r.err};
  }

  std::string server_;
};

class TLSObfsServer final : public TLSBase {
 public:
  using TLSBase::TLSBase;

  // The client hello up to the session ticket comes before the first length; the ticket's
  // contents are the first data.
  net::IoResult Read(std::span<uint8_t> b) override { return ReadRecords(b, 140, true); }

 private:
  net::IoResult WriteFirst(std::span<const uint8_t> chunk) override {
    const size_t d = chunk.size();
    std::vector<uint8_t> h(107 + d);
    uint8_t* p = h.data();
    p[0] = 0x16, p[1] = 0x03, p[2] = 0x01, p[3] = 0x00, p[4] = 0x5B;
    p[5] = 0x02, p[6] = 0x00, p[7] = 0x00, p[8] = 0x57, p[9] = 0x03, p[10] = 0x03;
    const uint32_t t = UnixTime();
    p[11] = uint8_t(t >> 24), p[12] = uint8_t(t >> 16), p[13] = uint8_t(t >> 8), p[14] = uint8_t(t);
    RAND_bytes(p + 15, 28);
    p[43] = 0x20;
    RAND_bytes(p + 44, 32);
    static const uint8_t tail[] = {0xCC, 0xA8, 0x00, 0x00, 0x0F, 0xFF, 0x01, 0x00, 0x01, 0x00,
                                   0x00, 0x17, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00,
                                   0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03};
    std::memcpy(p + 76, tail, sizeof tail);
    Put16(p + 105, d);
    if (d) std::memcpy(p + 107, chunk.data(), d);
    auto r = inner_->Write(h);
    return {d, r.err};
  }
};

}  // namespace

std::vector<uint8_t> MakeClientHello(std::span<const uint8_t> chunk, std::string_view server) {
  const size_t l = chunk.size(), s = server.size();
  std::vector<uint8_t> h(217 + l + s);
  uint8_t* p = h.data();
  p[0] = 0x16, p[1] = 0x03, p[2] = 0x01;
  Put16(p + 3, l + s + 212);
  p[5] = 0x01, p[6] = 0x00;
  Put16(p + 7, l + s + 208);
  p[9] = 0x03, p[10] = 0x03;
  const uint32_t t = UnixTime();
  p[11] = uint8_t(t >> 24), p[12] = uint8_t(t >> 16), p[13] = uint8_t(t >> 8), p[14] = uint8_t(t);
  RAND_bytes(p + 15, 28);
  p[43] = 0x20;
  RAND_bytes(p + 44, 32);
  p[76] = 0x00, p[77] = 0x38;
  static const uint8_t suites[56] = {
      0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0, 0x2B,
      0xC0, 0x2F, 0x00, 0x9E, 0xC0, 0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27,
      0x00, 0x67, 0xC0, 0x0A, 0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x33,
      0x00, 0x9D, 0x00, 0x9C, 0x00, 0x3D, 0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF};
  std::memcpy(p + 78, suites, sizeof suites);
  p[134] = 0x01, p[135] = 0x00;
  Put16(p + 136, l + s + 79);
  p[138] = 0x00, p[139] = 0x23;
  Put16(p + 140, l);
  if (l) std::memcpy(p + 142, chunk.data(), l);
  uint8_t* q = p + 142 + l;
  q[0] = 0x00, q[1] = 0x00;
  Put16(q + 2, s + 5);
  Put16(q + 4, s + 3);
  q[6] = 0x00;
  Put16(q + 7, s);
  if (s) std::memcpy(q + 9, server.data(), s);
  static const uint8_t ext[] = {
      0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02,  // EC point formats
      0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00,
      0x18,  // supported
             // groups
      0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05,
      0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03,
      0x02, 0x01, 0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00,  // encrypt-then-MAC
      0x00, 0x17, 0x00, 0x00,                                      // extended master secret
  };
  static_assert(sizeof ext == 66);
  std::memcpy(q + 9 + s, ext, sizeof ext);
  return h;
}

net::ConnPtr NewHTTPObfs(net::ConnPtr carrier, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(carrier), std::move(host), std::move(port));
}
net::ConnPtr NewTLSObfs(net::ConnPtr carrier, std::string server) {
  return std::make_shared<TLSObfs>(std::move(carrier), std::move(server));
}
net::ConnPtr NewHTTPObfsServer(net::ConnPtr carrier) {
  return std::make_shared<HTTPObfsServer>(std::move(carrier));
}
net::ConnPtr NewTLSObfsServer(net::ConnPtr carrier) {
  return std::make_shared<TLSObfsServer>(std::move(carrier));
}

}  // namespace torvane::transport::simpleobfs
