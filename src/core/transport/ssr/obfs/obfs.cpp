#include "core/transport/ssr/obfs/obfs.h"

#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/fastrand.h"
#include "core/transport/shadowsocks/primitives.h"

namespace torvane::transport::ssr::obfs {

using tools::Bytes;
using utils::FastRandomN;

const Error ErrTLSTooShort = Error::Sentinel("tls1.2_ticket_auth too short data");
const Error ErrTLSHmacFailed = Error::Sentinel("tls1.2_ticket_auth hmac verifying failed");
const Error ErrTLSIncorrectMagic = Error::Sentinel("tls1.2_ticket_auth incorrect magic number");

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

Error RandomFill(std::span<uint8_t> out) { return shadowsocks::RandomBytes(out); }

// Writes all of b or fails: a short write without an error is one.
Error WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto r = c.Write(b);
  if (r.err) return r.err;
  if (r.n != b.size()) return errors::ShortWrite;
  return Error();
}

class Plain final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) override { return c; }
};

// --- http_simple and http_post ---

class HttpConn final : public net::ConnWrapper {
 public:
  HttpConn(net::ConnPtr c, std::shared_ptr<const Base> base, bool post)
      : ConnWrapper(std::move(c)), base_(std::move(base)), post_(post) {}

  // The answer's header is skipped: bytes up to the first blank line, over as many reads as
  // it takes (at most kReadSize in all); what follows it is the stream.
  net::IoResult Read(std::span<uint8_t> p) override {
    if (off_ < buf_.size()) return Drain(p);
    if (has_recv_header_) return inner_->Read(p);
    for (;;) {
      if (head_.size() >= kReadSize) return {0, errors::EOF_};
      const size_t have = head_.size();
      head_.resize(kReadSize);
      auto r = inner_->Read(std::span(head_.data() + have, kReadSize - have));
      head_.resize(have + r.n);
      std::string_view seen(reinterpret_cast<const char*>(head_.data()), head_.size());
      if (size_t end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
        has_recv_header_ = true;
        buf_.assign(head_.begin() + static_cast<ptrdiff_t>(end + 4), head_.end());
        head_ = {};
        off_ = 0;
        if (!buf_.empty()) return Drain(p);
        if (r.err) return {0, r.err};
        return inner_->Read(p);
      }
      if (r.err) return {0, r.err};
    }
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    if (has_sent_header_) return inner_->Write(p);
    size_t head = p.size();
    if (static_cast<int64_t>(p.size()) - base_->IVSize - 30 > 64)
      head = static_cast<size_t>(base_->IVSize) + 30 + FastRandomN(65);
    head = std::min(head, p.size());
    std::string req = post_ ? "POST /" : "GET /";
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < head; ++i) {
      req += '%';
      req += hex[p[i] >> 4];
      req += hex[p[i] & 15];
    }
    auto [hosts, custom] = HostsAndHeader();
    const std::vector<std::string> list = Split(hosts, ',');
    req += " HTTP/1.1\r\nHost: " + list[FastRandomN(list.size())];
    if (base_->Port != 80) req += ":" + std::to_string(base_->Port);
    req += "\r\n";
    if (!custom.empty()) {
      req += custom + "\r\n\r\n";
    } else {
      const auto agents = UserAgents();
      req += "User-Agent: ";
      req += agents[FastRandomN(agents.size())];
      req +=
          "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
          "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
      if (post_) {
        static const char* letters =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        req += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) req += letters[FastRandomN(62)];
        req += "\r\n";
      }
      req += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    Bytes out(req.begin(), req.end());
    out.insert(out.end(), p.begin() + static_cast<ptrdiff_t>(head), p.end());
    if (Error e = WriteAll(*inner_, out)) return {0, e};
    has_sent_header_ = true;
    return {p.size(), Error()};
  }

 private:
  // The host list and the custom header of Param: "hosts#header" (line feeds, and the two
  // characters backslash-n, become CR LF), "hosts", or the server itself when empty.
  std::pair<std::string, std::string> HostsAndHeader() const {
    const std::string& param = base_->Param;
    if (param.empty()) return {base_->Host, ""};
    const size_t hash = param.find('#');
    if (hash == std::string::npos) return {param, ""};
    std::string custom = param.substr(hash + 1);
    ReplaceAll(custom, "\n", "\r\n");
    ReplaceAll(custom, "\\n", "\r\n");
    return {param.substr(0, hash), custom};
  }

  net::IoResult Drain(std::span<uint8_t> p) {
    const size_t n = std::min(p.size(), buf_.size() - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_ = {};
      off_ = 0;
    }
    return {n, Error()};
  }

  std::shared_ptr<const Base> base_;
  const bool post_;
  bool has_sent_header_ = false;
  bool has_recv_header_ = false;
  Bytes head_;  // the answer's header so far
  Bytes buf_;   // body bytes read with the header, not yet handed out
  size_t off_ = 0;
};

class HttpObfs final : public Obfs {
 public:
  HttpObfs(Base base, bool post)
      : base_(std::make_shared<const Base>(std::move(base))), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) override {
    return std::make_shared<HttpConn>(std::move(c), base_, post_);
  }

 private:
  std::shared_ptr<const Base> base_;
  bool post_;
};

// --- random_head ---

class RandomHeadConn final : public net::ConnWrapper {
 public:
  explicit RandomHeadConn(net::ConnPtr c) : ConnWrapper(std::move(c)) {}

  // The first read takes the server's answer (random bytes) and lets the held data go; later
  // reads are the stream.
  net::IoResult Read(std::span<uint8_t> p) override {
    if (raw_recv_.load(std::memory_order_acquire)) return inner_->Read(p);
    pool::Buffer answer = pool::Get(kReadSize);
    auto r = inner_->Read(answer.span());
    // A read that brought nothing (a deadline) changes nothing: the answer is still to come.
    if (r.n == 0 && r.err) return {0, r.err};
    raw_recv_.store(true, std::memory_order_release);
    if (auto w = Write({}); w.err) return {0, w.err};
    return inner_->Read(p);
  }

  // Data is held back until the server has answered; the head goes out with the first write.
  // Writes come from the writing task and, once, from the reading task (the flush): the lock
  // keeps the state and the order of the bytes on the wire.
  net::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    if (raw_sent_) return inner_->Write(p);
    held_.insert(held_.end(), p.begin(), p.end());
    if (!sent_head_) {
      sent_head_ = true;
      const size_t n = FastRandomN(96);
      Bytes head(n + 8);
      if (Error e = RandomFill(std::span(head).first(n + 4))) return {0, e};
      tools::PutLE32(head.data() + n + 4, ~tools::CRC32(std::span(head).first(n + 4)));
      return {p.size(), WriteAll(*inner_, head)};
    }
    if (!raw_recv_.load(std::memory_order_acquire)) return {p.size(), Error()};
    Bytes out = std::move(held_);
    held_ = {};
    raw_sent_ = true;
    if (out.empty()) return {p.size(), Error()};
    return {p.size(), WriteAll(*inner_, out)};
  }

 private:
  Mutex mu_;  // held across the write it guards, so a fiber waits for it without blocking
  bool sent_head_ = false;
  bool raw_sent_ = false;
  std::atomic<bool> raw_recv_{false};
  Bytes held_;
};

class RandomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) override {
    return std::make_shared<RandomHeadConn>(std::move(c));
  }
};

// --- tls1.2_ticket_auth ---

constexpr uint8_t kCipherSuites[] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8,
                                     0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09,
                                     0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a};
constexpr uint8_t kSignatureAlgorithms[] = {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06,
                                            0x03, 0x05, 0x01, 0x05, 0x03, 0x04, 0x01, 0x04, 0x03,
                                            0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03};
constexpr uint8_t kTrailingExtensions[] = {
    0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00,         // status request
    0x00, 0x12, 0x00, 0x00,                                       // signed certificate timestamp
    0x75, 0x50, 0x00, 0x00,                                       // channel id
    0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,                           // EC point formats
    0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};  // supported groups

void PutBE16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// One application-data record around data.
void PackRecord(Bytes& out, std::span<const uint8_t> data) {
  out.insert(out.end(), {0x17, 0x03, 0x03});
  PutBE16(out, data.size());
  tools::Append(out, data);
}

// Records of data: above 2048 bytes cut at random lengths from 100 to 4195, the rest as the
// last record.
void PackRecords(Bytes& out, std::span<const uint8_t> p) {
  size_t at = 0;
  while (p.size() - at > 2048) {
    const size_t n = std::min(p.size() - at, 100 + FastRandomN(4096));
    PackRecord(out, p.subspan(at, n));
    at += n;
  }
  if (at < p.size()) PackRecord(out, p.subspan(at));
}

// The length of the server's first flight (its hello record, the ChangeCipherSpec record and
// the finished record) as far as the bytes so far tell; 0 while a header is missing.
size_t FlightLength(std::span<const uint8_t> b) {
  size_t at = 0;
  for (int record = 0; record < 3; ++record) {
    if (b.size() < at + 5) return 0;
    at += 5 + (size_t(b[at + 3]) << 8 | b[at + 4]);
  }
  return at;
}

class TLSTicketConn final : public net::ConnWrapper {
 public:
  TLSTicketConn(net::ConnPtr c, std::shared_ptr<const Base> base,
                std::shared_ptr<const std::array<uint8_t, 32>> client_id)
      : ConnWrapper(std::move(c)), base_(std::move(base)), client_id_(std::move(client_id)) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      if (off_ < decoded_.size()) return Drain(p);
      if (established_.load(std::memory_order_acquire)) {
        if (Error e = ParseRecords()) return {0, e};
        if (off_ < decoded_.size()) return Drain(p);
      }
      pool::Buffer in = pool::Get(kReadSize);
      auto r = inner_->Read(in.span());
      const bool handshaking = !established_.load(std::memory_order_acquire);
      // A failed read ends the wait for the server's flight: what came is judged as it is.
      if (r.n == 0 && r.err && !(handshaking && !under_decoded_.empty() && !r.err.Timeout()))
        return {0, r.err};
      under_decoded_.insert(under_decoded_.end(), in.data(), in.data() + r.n);
      if (!established_.load(std::memory_order_acquire)) {
        if (Error e = Handshake(static_cast<bool>(r.err))) return {0, e};
        if (!established_.load(std::memory_order_acquire) && r.err) return {0, r.err};
      }
      if (r.err && off_ >= decoded_.size()) {
        if (Error e = ParseRecords()) return {0, e};
        if (off_ < decoded_.size()) return Drain(p);
        return {0, r.err};
      }
    }
  }

  // Before the handshake is done, data is held as records and reported written; it leaves
  // behind the finishing flight. Afterwards a write goes out as records, cut at random above
  // 2048 bytes. The reading task sends the finishing flight: the lock keeps the state and the
  // order of the bytes on the wire.
  net::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    if (status_ == 8) {
      Bytes out;
      out.reserve(p.size() + 5 * (p.size() / 100 + 1));
      PackRecords(out, p);
      if (Error e = WriteAll(*inner_, out)) return {0, e};
      return {p.size(), Error()};
    }
    // Held data is cut the same way: one record of a large write would not fit its length.
    if (!p.empty()) PackRecords(send_buf_, p);
    if (status_ == 1) return {p.size(), Error()};
    status_ = 1;
    const size_t ticket = 16 * (FastRandomN(17) + 8);
    Bytes hello = ClientHello(base_->Key, *client_id_, TicketHost(base_->Param, base_->Host),
                              ticket, base_->Now());
    if (hello.empty()) return {0, Error::New("tls1.2_ticket_auth: random source failed")};
    if (Error e = WriteAll(*inner_, hello)) return {0, e};
    return {p.size(), Error()};
  }

 private:
  // The server's flight: both tags right, then the finishing flight goes out with the held
  // records. The flight is taken as soon as what arrived checks, or once its records are
  // complete, or at the end of the stream; bytes behind it are records already.
  // `final`: no more bytes will come (the read failed).
  Error Handshake(bool final) {
    const size_t have = under_decoded_.size();
    size_t n = 0;
    if (have >= 76 && ReplyChecks(std::span(under_decoded_.data(), have))) {
      n = have;
    } else if (const size_t need = FlightLength(under_decoded_); need && have >= need) {
      n = need;
    } else if (final || have >= kReadSize) {
      n = have;
    } else {
      return Error();  // the rest is on its way
    }
    std::span<const uint8_t> reply(under_decoded_.data(), n);
    if (reply.size() < 76) return Reject(ErrTLSTooShort);
    if (!ReplyChecks(reply)) return Reject(ErrTLSHmacFailed);
    under_decoded_.erase(under_decoded_.begin(),
                         under_decoded_.begin() + static_cast<ptrdiff_t>(n));
    (void)Finish();  // a failed write shows in the next write and read
    return Error();
  }

  bool ReplyChecks(std::span<const uint8_t> reply) const {
    auto tag = TicketTag(base_->Key, *client_id_, reply.subspan(11, 22));
    auto last = TicketTag(base_->Key, *client_id_, reply.first(reply.size() - 10));
    return std::memcmp(tag.data(), reply.data() + 33, 10) == 0 &&
           std::memcmp(last.data(), reply.data() + reply.size() - 10, 10) == 0;
  }

  Error Reject(Error e) {
    under_decoded_.clear();
    return e;
  }

  Error Finish() {
    std::lock_guard lock(mu_);
    Bytes out{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    out.resize(33);
    if (Error e = RandomFill(std::span(out).subspan(11, 22))) return e;
    auto tag = TicketTag(base_->Key, *client_id_, out);
    out.insert(out.end(), tag.begin(), tag.end());
    tools::Append(out, send_buf_);
    send_buf_ = {};
    status_ = 8;
    established_.store(true, std::memory_order_release);
    return WriteAll(*inner_, out);
  }

  // Whole records out of the bytes read; a bad header empties the parse buffer.
  Error ParseRecords() {
    size_t at = 0;
    while (under_decoded_.size() - at >= 5) {
      const uint8_t* h = under_decoded_.data() + at;
      if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) {
        under_decoded_.clear();
        return ErrTLSIncorrectMagic;
      }
      const size_t len = size_t(h[3]) << 8 | h[4];
      if (under_decoded_.size() - at < 5 + len) break;
      if (off_ == decoded_.size()) {
        decoded_.clear();
        off_ = 0;
      }
      decoded_.insert(decoded_.end(), h + 5, h + 5 + len);
      at += 5 + len;
    }
    under_decoded_.erase(under_decoded_.begin(),
                         under_decoded_.begin() + static_cast<ptrdiff_t>(at));
    return Error();
  }

  net::IoResult Drain(std::span<uint8_t> p) {
    const size_t n = std::min(p.size(), decoded_.size() - off_);
    std::memcpy(p.data(), decoded_.data() + off_, n);
    off_ += n;
    if (off_ == decoded_.size()) {
      decoded_ = {};
      off_ = 0;
    }
    return {n, Error()};
  }

  std::shared_ptr<const Base> base_;
  std::shared_ptr<const std::array<uint8_t, 32>> client_id_;
  Mutex mu_;        // the writing side: status_, send_buf_ and the order of the writes
  int status_ = 0;  // 0 nothing sent, 1 hello sent, 8 established
  std::atomic<bool> established_{false};
  Bytes send_buf_;
  Bytes decoded_, under_decoded_;
  size_t off_ = 0;
};

class TLSTicket final : public Obfs {
 public:
  explicit TLSTicket(Base base)
      : base_(std::make_shared<const Base>(std::move(base))),
        client_id_(std::make_shared<std::array<uint8_t, 32>>()) {
    (void)RandomFill(*client_id_);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) override {
    return std::make_shared<TLSTicketConn>(std::move(c), base_, client_id_);
  }

 private:
  std::shared_ptr<const Base> base_;
  std::shared_ptr<std::array<uint8_t, 32>> client_id_;  // one session id for every connection
};

}  // namespace

std::array<uint8_t, 10> TicketTag(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                  std::span<const uint8_t> data) {
  Bytes k(key.begin(), key.end());
  tools::Append(k, client_id);
  auto full = tools::HmacSHA1(k, data);
  std::array<uint8_t, 10> out;
  std::memcpy(out.data(), full.data(), 10);
  return out;
}

std::string TicketHost(const std::string& param, const std::string& host) {
  const std::string& text = param.empty() ? host : param;
  if (text.empty() || (text.back() >= '0' && text.back() <= '9')) return "";
  const std::vector<std::string> list = Split(text, ',');
  return list[FastRandomN(list.size())];
}

std::vector<uint8_t> ClientHello(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                 std::string_view host, size_t ticket_len, int64_t unix_time) {
  Bytes ext{0xff, 0x01, 0x00, 0x01, 0x00};
  ext.insert(ext.end(), {0x00, 0x00});
  PutBE16(ext, host.size() + 5);
  PutBE16(ext, host.size() + 3);
  ext.push_back(0x00);
  PutBE16(ext, host.size());
  ext.insert(ext.end(), host.begin(), host.end());
  ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00, 0x00, 0x23});
  PutBE16(ext, ticket_len);
  const size_t ticket_at = ext.size();
  ext.resize(ext.size() + ticket_len);
  if (RandomFill(std::span(ext).subspan(ticket_at, ticket_len))) return {};
  ext.insert(ext.end(), std::begin(kSignatureAlgorithms), std::end(kSignatureAlgorithms));
  ext.insert(ext.end(), std::begin(kTrailingExtensions), std::end(kTrailingExtensions));

  Bytes body{0x03, 0x03};
  const uint32_t t = static_cast<uint32_t>(unix_time);
  body.insert(body.end(), {static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16),
                           static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)});
  body.resize(body.size() + 18);
  if (RandomFill(std::span(body).subspan(6, 18))) return {};
  auto tag = TicketTag(key, client_id, std::span(body).subspan(2, 22));
  body.insert(body.end(), tag.begin(), tag.end());
  body.push_back(0x20);
  tools::Append(body, client_id);
  body.insert(body.end(), std::begin(kCipherSuites), std::end(kCipherSuites));
  body.insert(body.end(), {0x01, 0x00});
  PutBE16(body, ext.size());
  tools::Append(body, ext);

  Bytes out{0x16, 0x03, 0x01};
  PutBE16(out, body.size() + 4);
  out.insert(out.end(), {0x01, 0x00});
  PutBE16(out, body.size());
  tools::Append(out, body);
  return out;
}

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  if (name == "plain") return Picked{std::make_shared<Plain>(), 0};
  if (name == "http_simple") return Picked{std::make_shared<HttpObfs>(base, false), 0};
  if (name == "http_post") return Picked{std::make_shared<HttpObfs>(base, true), 0};
  if (name == "random_head") return Picked{std::make_shared<RandomHead>(), 0};
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth")
    return Picked{std::make_shared<TLSTicket>(base), 5};
  return Errorf("Obfs %s not supported", name);
}

}  // namespace torvane::transport::ssr::obfs
