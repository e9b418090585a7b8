#include "core/listener/reality/reality.h"

#include <cstdlib>

#include "core/adapter/convert/base64.h"
#include "core/common/encoding/format.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/handle_listener.h"
#include "core/common/net/relay.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/messages.h"
#include "core/component/tls/reality.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"
#include "core/ntp/ntp.h"

namespace torvane::listener::reality {

namespace {

// Until the client is judged; a relay to Dest afterwards runs without one.
constexpr Duration kJudgeTimeout = std::chrono::seconds(60);
// A ClientHello larger than this is not a browser's: the client goes to Dest.
constexpr size_t kMaxHello = 64 * 1024;
constexpr size_t kRecordHeader = 5;

// "illegal base64 data at input byte N" for the first byte outside the URL alphabet.
Error Base64Error(std::string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
  }
  return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(in.size()));
}

Error HexError(std::string_view in) {
  for (char c : in)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Errorf("encoding/hex: invalid byte: U+%04X '%s'", static_cast<int64_t>(c),
                    std::string(1, c));
  return Error::New("encoding/hex: odd length hex string");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The relayed stream of an authenticated client. There is no half-close: CloseWrite ends the
// whole connection. The relay may read and write the TLS stream below directly.
class RealityConn final : public net::PassThroughWrapper {
 public:
  using PassThroughWrapper::PassThroughWrapper;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return inner_->Close(); }
};

// Paces the writes of one relay direction: the first `after` bytes pass, then a token bucket of
// `rate` bytes per second holding up to `burst` (at least one second's worth). The relay must go
// through it (the base lets no copy step around it).
class PacedConn final : public net::ConnWrapper {
 public:
  PacedConn(net::ConnPtr inner, const config::RealityLimitFallback& limit)
      : ConnWrapper(std::move(inner)),
        after_(limit.AfterBytes),
        rate_(static_cast<double>(limit.BytesPerSec)),
        burst_(std::max(rate_, static_cast<double>(limit.BurstBytesPerSec))),
        tokens_(burst_),
        last_(Now()) {}

  net::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    if (sent_ < after_) {
      const size_t free = static_cast<size_t>(std::min<uint64_t>(after_ - sent_, p.size()));
      auto w = inner_->Write(p.first(free));
      sent_ += w.n;
      done += w.n;
      if (w.err) return {done, w.err};
    }
    while (done < p.size()) {
      // The bucket may hold more than any size_t (a rate or burst near 2^64): compare as doubles.
      const size_t left = p.size() - done;
      const size_t want = burst_ >= static_cast<double>(left) ? left : static_cast<size_t>(burst_);
      Refill();
      if (tokens_ < static_cast<double>(want)) {
        runtime::SleepFor(std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>((static_cast<double>(want) - tokens_) / rate_)));
        Refill();
      }
      tokens_ -= static_cast<double>(want);
      auto w = inner_->Write(p.subspan(done, want));
      sent_ += w.n;
      done += w.n;
      if (w.err) return {done, w.err};
    }
    return {done, Error()};
  }
  int SystemFd() const override { return -1; }

 private:
  void Refill() {
    const TimePoint now = Now();
    tokens_ =
        std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  uint64_t after_, sent_ = 0;
  double rate_, burst_, tokens_;
  TimePoint last_;
};

net::ConnPtr Paced(net::ConnPtr c, const config::RealityLimitFallback& limit) {
  if (limit.BytesPerSec == 0) return c;
  return std::make_shared<PacedConn>(std::move(c), limit);
}

// Reads the first handshake message (records of type 22) from raw: the bytes read, and the
// message when it is complete and a ClientHello. Stops early, with the bytes so far, at anything
// that is not a ClientHello, so that such a client can still be relayed as it came.
struct FirstFlight {
  tls::Bytes read;
  tls::Bytes hello;  // the handshake message, header included; empty: not a ClientHello
};

Result<FirstFlight> ReadClientHello(const net::ConnPtr& raw) {
  FirstFlight f;
  size_t pos = 0;  // start of the next record in f.read
  uint8_t buf[4096];
  auto need = [&](size_t n) -> Error {
    while (f.read.size() < n) {
      auto r = raw->Read(buf);
      if (r.n) f.read.insert(f.read.end(), buf, buf + r.n);
      if (r.err && f.read.size() < n) return r.err;
    }
    return Error();
  };
  for (;;) {
    if (Error e = need(pos + kRecordHeader)) return e;
    const uint8_t* h = f.read.data() + pos;
    const size_t len = size_t{h[3]} << 8 | h[4];
    if (h[0] != 22 || len == 0 || len > 16384 || f.hello.size() + len > kMaxHello) {
      f.hello.clear();
      return f;
    }
    if (Error e = need(pos + kRecordHeader + len)) return e;
    f.hello.insert(f.hello.end(), f.read.begin() + pos + kRecordHeader,
                   f.read.begin() + pos + kRecordHeader + len);
    pos += kRecordHeader + len;
    if (f.hello[0] != 1) {
      f.hello.clear();
      return f;
    }
    if (f.hello.size() >= 4) {
      const size_t body = size_t{f.hello[1]} << 16 | size_t{f.hello[2]} << 8 | f.hello[3];
      if (4 + body == f.hello.size()) return f;
      if (4 + body < f.hello.size() || 4 + body > kMaxHello) {  // trailing messages or too large
        f.hello.clear();
        return f;
      }
    }
  }
}

}  // namespace

Result<std::shared_ptr<Builder>> Build(const config::RealityConfig& c) {
  auto b = std::make_shared<Builder>();
  b->dest_ = c.Dest;
  b->server_names_.insert(c.ServerNames.begin(), c.ServerNames.end());
  auto key = convert::DecodeBase64(c.PrivateKey, convert::B64::URL, false);
  if (!key) return Errorf("decode private key: %w", Base64Error(c.PrivateKey));
  if (key->size() != 32) return Error::New("invalid private key");
  std::copy(key->begin(), key->end(), b->private_key_.begin());
  b->max_time_difference_ = std::chrono::microseconds(c.MaxTimeDifference);
  for (size_t i = 0; i < c.ShortID.size(); ++i) {
    const std::string& s = c.ShortID[i];
    const auto index = static_cast<int64_t>(i);
    if (s.size() / 2 > 8) return Errorf("invalid short_id[%d]: %s", index, s);
    std::array<uint8_t, 8> id{};
    bool hex = s.size() % 2 == 0;
    for (char ch : s) hex = hex && std::isxdigit(static_cast<unsigned char>(ch));
    if (!hex) return Errorf("decode short_id[%d] '%s': %w", index, s, HexError(s));
    for (size_t j = 0; j < s.size() / 2; ++j)
      id[j] = static_cast<uint8_t>(HexValue(s[2 * j]) << 4 | HexValue(s[2 * j + 1]));
    b->short_ids_.insert(id);
  }
  b->upload_ = c.LimitFallbackUpload;
  b->download_ = c.LimitFallbackDownload;
  const std::string proxy = c.Proxy;
  b->dial_ = [proxy](const std::string& address) {
    return inner::HandleTcp(inner::Tunnel(), address, proxy);
  };
  return b;
}

Result<net::ConnPtr> Builder::Serve(const net::ConnPtr& raw) const {
  raw->SetDeadline(Now() + kJudgeTimeout);
  auto flight = ReadClientHello(raw);
  if (!flight.ok()) return flight.error();

  // The judgement: a ClientHello for TLS 1.3 with an accepted name whose session id opens under
  // our key to an accepted short id and a time close enough to ours.
  std::string why;
  std::optional<tls::RealityToken> token;
  std::optional<tls::ClientHelloMsg> hello;
  if (!flight->hello.empty()) {
    auto parsed = tls::ParseClientHello(tls::ByteView(flight->hello).subspan(4));
    if (parsed.ok()) hello = std::move(parsed).value();
  }
  if (!hello) {
    why = "not a ClientHello";
  } else if (std::find(hello->supported_versions.begin(), hello->supported_versions.end(),
                       0x0304) == hello->supported_versions.end()) {
    why = "no TLS 1.3";
  } else if (!server_names_.count(hello->server_name)) {
    why = "server name " + hello->server_name + " not accepted";
  } else if (!(token = tls::OpenRealityToken(flight->hello, *hello, private_key_))) {
    why = "no token";
  } else if (!short_ids_.count(token->short_id)) {
    why = "short id not accepted";
  } else if (max_time_difference_.count() != 0) {
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(ntp::Now().time_since_epoch());
    const auto sent = std::chrono::nanoseconds(std::chrono::seconds(token->unix_time));
    const auto diff = now > sent ? now - sent : sent - now;
    if (diff > max_time_difference_) why = "time difference too large";
  }

  if (why.empty()) {
    auto cfg = std::make_shared<tls::ServerConfig>();
    auto [der, key] = tls::RealityCertificate(token->auth_key, hello->server_name);
    cfg->chain = {std::move(der)};
    cfg->key = std::move(key);
    cfg->force_scheme = tls::sig::kEd25519;
    cfg->next_protos = hello->alpn.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{hello->alpn.front()};
    auto replay = net::NewCachedConn(raw, std::move(flight->read));
    auto conn = tls::Server(Background(), replay, std::move(cfg));
    if (!conn.ok()) return conn.error();
    raw->SetDeadline(kNoDeadline);
    log::Debugln("[REALITY] authenticated %s", raw->RemoteAddr().String());
    return net::ConnPtr(std::make_shared<RealityConn>(*conn));
  }

  // Anyone else meets the real site, byte for byte.
  log::Debugln("[REALITY] %s goes to %s: %s", raw->RemoteAddr().String(), dest_, why);
  auto dest = dial_(dest_);
  if (!dest.ok()) return Errorf("REALITY: dial %s: %w", dest_, dest.error());
  if (auto w = (*dest)->Write(flight->read); w.err) {
    (*dest)->Close();
    return Errorf("REALITY: dial %s: %w", dest_, w.err);
  }
  raw->SetDeadline(kNoDeadline);
  // Upload is what the client sends toward Dest, download what comes back to it.
  net::Relay(Paced(raw, download_), Paced(*dest, upload_));
  return Error::New("REALITY: processed invalid connection");
}

net::ListenerPtr NewListener(std::shared_ptr<Builder> builder, net::ListenerPtr raw) {
  return net::NewHandleContextListener(
      Background(), std::move(raw),
      [builder](const ContextPtr&, net::ConnPtr conn) { return builder->Serve(conn); },
      [](const std::string& what, const std::string& stack) {
        log::Errorln("reality server panic: %s\n%s", what, stack);
      });
}

}  // namespace torvane::listener::reality
