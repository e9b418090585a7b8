#pragma once
// One OpenVPN client session over one packet transport to one server.
//
// Handshake: the client's hard reset (resent every second over UDP until the server answers),
// TLS over the control channel (our TLS engine: no server name, no ALPN; the server's chain is
// checked against the configured CA for server authentication, without a name check), the key
// method 2 exchange, the push request and the push reply, then the data channel. Over UDP every
// control message is resent on a timer until acknowledged.
//
// After the handshake the session keeps reading its control channel: it acknowledges what
// comes, ends on the server's RESTART, HALT or AUTH_FAILED, and answers the server's
// renegotiation (a soft reset for a new key id) with a fresh TLS handshake and key exchange on
// that key id; new keys seal once ready, and the previous key still opens what the server sent
// with it. Until the server's first data packet on a new key opens, the last acknowledgements of
// that key go again every second (the server finishes a key only once all its messages are
// acknowledged, and resends at ever longer intervals). A renegotiation that fails ends the
// session, as does an exhausted packet id.
//
// The session keeps no timers of its own for the data path: its owner sends pings by SinceSend
// and gives up by SinceReceive.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/common/pool/pool.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/config.h"
#include "core/transport/openvpn/control.h"
#include "core/transport/openvpn/data.h"
#include "core/transport/openvpn/mux.h"
#include "core/transport/openvpn/push.h"

namespace torvane::tls {
struct ClientConfig;
class Conn;
}  // namespace torvane::tls

namespace torvane::transport::openvpn {

// "openvpn data channel is not ready"
extern const Error ErrNotReady;

// The keep-alive message of the data channel.
inline constexpr std::array<uint8_t, 16> kPingPayload = {
    0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB, 0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};
bool IsPingPacket(ByteView plaintext);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The session over io (owned from now on, also on failure) with its reading tasks started.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const ClientConfig> config,
                                             PacketIOPtr io);
  ~Client();

  // The whole handshake, within ctx (30 s when ctx has no deadline). The owner closes the
  // session when it fails.
  Result<PushReply> Handshake(const ContextPtr& ctx);

  Error WriteIPPacket(const ContextPtr& ctx, ByteView packet);
  // The packets in order, sealed together and written together (over TCP in one write).
  Error WriteIPPackets(const ContextPtr& ctx, std::span<const ByteView> packets);
  Error WritePing(const ContextPtr& ctx);
  // The next IP packet, in storage (the returned bytes lie in it). Pings and packets that do
  // not open are skipped.
  Result<std::span<uint8_t>> ReadIPPacket(const ContextPtr& ctx, pool::Buffer& storage);
  // In place of ReadIPPacket: every IP packet goes to deliver on the task that reads the
  // transport, the packet's bytes valid during the call, until the session ends, ctx does or
  // deliver fails; more: the next packet from the server is in hand already. The error that
  // ended it; delivery_failed tells whether it was deliver's.
  using IPPacketFn = std::function<Error(std::span<uint8_t> packet, bool more)>;
  Error ServeIPPackets(const ContextPtr& ctx, const IPPacketFn& deliver,
                       bool* delivery_failed = nullptr);

  Duration SinceSend() const;
  Duration SinceReceive() const;
  const PushReply& Pushed() const { return push_; }
  // Ends the session; always no error.
  Error Close();

 private:
  // What one key's TLS handshake and key method 2 exchange leave.
  struct Exchange {
    std::shared_ptr<tls::Conn> tls;
    KeyMaterial material;
    Bytes rest;  // plaintext the server sent after its record
  };
  Client(std::shared_ptr<const ClientConfig> config, std::shared_ptr<PacketMux> mux,
         ControlChannelPtr control);

  Error WaitServerReset(const ContextPtr& ctx);
  Result<std::shared_ptr<tls::ClientConfig>> TLSConfig() const;
  Result<Exchange> NegotiateKey(const ContextPtr& ctx, uint8_t key);
  Result<KeyMethod2Record> ReadServerKeyMethod(const ContextPtr& ctx, tls::Conn& tls, Bytes& rest);
  Result<PushReply> ReadPushReply(const ContextPtr& ctx, tls::Conn& tls, Bytes buffered);
  Error Renegotiate(const ContextPtr& ctx, uint8_t key);
  Error WriteDataPackets(const ContextPtr& ctx, std::span<const ByteView> payloads);
  // Opens a data packet: the IP packet in storage (p may move there), or nothing for pings and
  // packets that do not open; an error ends the session.
  Result<std::optional<std::span<uint8_t>>> OpenDataPacket(pool::Buffer& p, pool::Buffer& storage);
  // Installs the keys of a finished exchange: they seal from now on, the key before them still
  // opens, and the new key's control stream is the one read from now on.
  void Install(DataChannelPtr dc, std::shared_ptr<tls::Conn> tls);
  void WatchControl(std::shared_ptr<tls::Conn> tls);
  void Renegotiations();
  // Ends the session with err (the first failure wins).
  void Fail(Error err);
  // The failure that ended the session, or the closed connection after Close, or none.
  Error Ended() const;
  void MarkSend();
  void MarkReceive();

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<PacketMux> mux_;
  ControlChannelPtr control_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<tls::ClientConfig> tls_config_;
  PushReply push_;
  std::atomic<bool> ready_{false};
  // The newest key until the server's first data packet with it opens; -1 after.
  std::atomic<int> unconfirmed_{-1};

  mutable std::mutex mu_;
  DataChannelPtr send_;
  std::array<DataChannelPtr, 8> recv_;
  std::shared_ptr<tls::Conn> tls_;  // the current key's
  Error failure_;

  Semaphore write_sem_{1};
  // Packets sealed for one write of the transport, at most.
  static constexpr size_t kMaxWriteBatch = 64;
  Bytes frame_;                // the writer's, under write_sem_
  std::vector<Bytes> sealed_;  // the same
  std::atomic<int64_t> last_send_{0}, last_receive_{0};
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace torvane::transport::openvpn
