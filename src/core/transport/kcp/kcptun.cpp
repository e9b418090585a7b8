#include "core/transport/kcp/kcptun.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <mutex>

#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"
#include "core/transport/gost/gost.h"
#include "core/transport/kcp/session.h"
#include "core/transport/kcp/snappy.h"

namespace torvane::transport::kcp {

namespace {

std::mutex g_key_mu;
std::string& KeyRef() {
  static std::string key = "plum kettle 42";
  return key;
}

struct Preset {
  const char* mode;
  int nodelay, interval, resend, nc;
};
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};

void Fill(std::string& v, const char* d) {
  if (v.empty()) v = d;
}
void Fill(int& v, int d) {
  if (v == 0) v = d;
}

// The stream handed to callers: the one smux stream of its KCP session (the smux session keeps
// itself alive with its own pings); closing it ends the session.
class TunnelStream final : public net::Conn {
 public:
  TunnelStream(net::ConnPtr smux, std::shared_ptr<Session> session)
      : smux_(std::move(smux)), session_(std::move(session)) {}
  ~TunnelStream() override { Close(); }

  net::IoResult Read(std::span<uint8_t> p) override { return smux_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return smux_->Write(p); }
  Error Close() override {
    smux_->Close();
    return session_->Close();
  }
  net::Addr LocalAddr() const override { return session_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return session_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return smux_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return smux_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return smux_->SetWriteDeadline(t); }

 private:
  net::ConnPtr smux_;
  std::shared_ptr<Session> session_;
};

}  // namespace

std::string DefaultKey() {
  std::lock_guard lock(g_key_mu);
  return KeyRef();
}

void SetDefaultKey(std::string key) {
  std::lock_guard lock(g_key_mu);
  KeyRef() = std::move(key);
}

void Config::FillDefaults() {
  if (Key.empty()) Key = DefaultKey();
  Fill(Crypt, "aes");
  Fill(Mode, "fast");
  Fill(Conn, 1);
  Fill(ScavengeTTL, 600);
  Fill(MTU, 1350);
  Fill(SndWnd, 128);
  Fill(RcvWnd, 512);
  Fill(DataShard, 10);
  Fill(ParityShard, 3);
  Fill(Interval, 50);
  Fill(SockBuf, 4194304);
  Fill(SmuxVer, 1);
  Fill(SmuxBuf, 4194304);
  Fill(FrameSize, 8192);
  Fill(StreamBuf, 2097152);
  Fill(KeepAlive, 10);
  for (const Preset& p : kPresets) {
    if (Mode != p.mode) continue;
    NoDelay = p.nodelay;
    Interval = p.interval;
    Resend = p.resend;
    NoCongestion = p.nc;
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", SmuxVer);
    SmuxVer = 2;
  }
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln(
        "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use "
        "bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
  static const char* const kCiphers[] = {"null",    "none",    "tea",        "xtea",    "xor",
                                         "3des",    "cast5",   "salsa20",    "twofish", "blowfish",
                                         "aes-128", "aes-192", "aes-128-gcm"};
  bool known = false;
  for (const char* c : kCiphers) known = known || Crypt == c;
  if (!known) Crypt = "aes";
}

Result<BlockCryptPtr> Config::NewBlock() const { return NewBlockCrypt(Crypt, DeriveKey(Key)); }

Result<std::shared_ptr<Client>> Client::New(const Config& config) {
  auto c = std::make_shared<Client>();
  c->config_ = config;
  c->config_.FillDefaults();
  const Config& f = c->config_;
  if (f.SmuxVer != 1) return Errorf("kcptun: smux version %d is not available yet", f.SmuxVer);
  if (f.Conn < 1 || f.Conn > 65535) return Errorf("kcptun: conn %d is out of range", f.Conn);
  if (f.MTU < 64 || f.MTU > 65535) return Errorf("kcptun: mtu %d is out of range", f.MTU);
  if (f.KeepAlive < 0) return Errorf("kcptun: keepalive %d is out of range", f.KeepAlive);
  auto block = f.NewBlock();
  if (!block.ok()) return block.error();
  c->block_ = *block;
  return c;
}

Result<net::ConnPtr> Client::OpenStream(const ContextPtr& ctx, const DialFn& dial) {
  auto d = dial(ctx);
  if (!d.ok()) return d.error();
  d->first->WithSystemFd([this](int fd) {
    const int buf = config_.SockBuf;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (config_.DSCP > 0) {
      const int tos = config_.DSCP << 2;
      setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
      setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
  });
  SessionOptions o;
  RAND_bytes(reinterpret_cast<uint8_t*>(&o.conv), sizeof o.conv);
  o.crypt = block_;
  o.data_shards = config_.DataShard;
  o.parity_shards = config_.ParityShard;
  o.mtu = config_.MTU;
  o.nodelay = config_.NoDelay;
  o.interval = config_.Interval;
  o.resend = config_.Resend;
  o.nc = config_.NoCongestion;
  o.snd_wnd = config_.SndWnd;
  o.rcv_wnd = config_.RcvWnd;
  o.ack_nodelay = config_.AckNodelay;
  auto session = Session::New(d->first, d->second, o);
  if (!session.ok()) return session.error();
  net::ConnPtr carrier = *session;
  if (!config_.NoComp) carrier = std::make_shared<CompStream>(carrier);
  auto smux = gost::OpenSmuxStream(carrier);
  if (!smux.ok()) {
    (*session)->Close();
    return smux.error();
  }
  return net::ConnPtr(std::make_shared<TunnelStream>(*smux, *session));
}

}  // namespace torvane::transport::kcp
