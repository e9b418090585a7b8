#pragma once
// The KCP tunnel client: its settings with their defaults and mode presets, the packet cipher
// of the pre-shared key, and streams carried by smux (version 1) over KCP sessions, optionally
// through the snappy framing format.
//
// Every stream gets a KCP session of its own carrying exactly one smux stream (the server
// accepts any number of sessions); a keep-alive frame goes out every KeepAlive seconds so the
// server keeps an idle stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/transport/kcp/crypt.h"

namespace torvane::transport::kcp {

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;

  // Fills every zero field with its default, applies the mode preset, caps SmuxVer at 2 and
  // warns about an expiry shorter than the scavenger's grace time.
  void FillDefaults();
  // The packet cipher of Key and Crypt; nullptr for "null".
  Result<BlockCryptPtr> NewBlock() const;
};

// The key a configuration without one uses; a deployment setting.
std::string DefaultKey();
void SetDefaultKey(std::string key);

// Opens the packet socket towards the server: the socket and the server's address.
using DialFn =
    std::function<Result<std::pair<net::PacketConnPtr, net::Addr>>(const ContextPtr& ctx)>;

class Client {
 public:
  // Completes its own copy of config; fails on settings this client cannot serve.
  static Result<std::shared_ptr<Client>> New(const Config& config);

  // A new stream to the server's handler.
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, const DialFn& dial);
  void Close() {}

  const Config& config() const { return config_; }

 private:
  Config config_;
  BlockCryptPtr block_;
};

}  // namespace torvane::transport::kcp
