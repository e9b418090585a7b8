#pragma once
// The settings of QUIC connections, the token store a client keeps its address-validation
// tokens in, and the per-connection state a caller can read.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/time.h"
#include "core/transport/quic/wire.h"

namespace torvane::transport::quic {

// Address-validation tokens (NEW_TOKEN) a client keeps per server, newest first, for its next
// Initial: a bounded number of servers and of tokens per server, each token used once.
class TokenStore {
 public:
  TokenStore(size_t max_servers = 100, size_t tokens_per_server = 10)
      : max_servers_(max_servers), per_server_(tokens_per_server) {}
  void Put(const std::string& key, Bytes token);
  std::optional<Bytes> Pop(const std::string& key);

 private:
  const size_t max_servers_, per_server_;
  std::mutex mu_;
  std::map<std::string, std::deque<Bytes>> tokens_;
  std::deque<std::string> order_;  // servers, oldest first
};

struct Config {
  // Before the handshake completes the connection gives up after this long without a packet;
  // afterwards MaxIdleTimeout (the smaller of ours and the peer's) ends an idle connection.
  Duration HandshakeIdleTimeout = seconds(5);
  Duration MaxIdleTimeout = seconds(30);
  // Zero: no keep-alive. Otherwise a PING after this long without sending (at most half the
  // idle timeout).
  Duration KeepAlivePeriod{};
  // Receive windows: what a peer may send ahead of our reading, per stream and per connection;
  // they start at the initial values and grow (up to the maximum) when the reader keeps up.
  uint64_t InitialStreamReceiveWindow = 512 * 1024;
  uint64_t MaxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t InitialConnectionReceiveWindow = 768 * 1024;
  uint64_t MaxConnectionReceiveWindow = 15 * 1024 * 1024;
  // Streams the peer may have open at once (up to 2^60; 0 lets it open none).
  int64_t MaxIncomingStreams = 100;
  int64_t MaxIncomingUniStreams = 100;
  // RFC 9221 datagrams, and the largest DATAGRAM frame we take.
  bool EnableDatagrams = false;
  uint64_t MaxDatagramFrameSize = 65535;
  bool DisablePathMTUDiscovery = false;
  // The UDP payload of the first packets (and the floor of path MTU discovery).
  uint16_t InitialPacketSize = 1252;
  // The largest UDP payload path MTU discovery tries.
  uint16_t MaxPacketSize = 1452;
  // Server: take 0-RTT early data (resumed clients with our own tickets).
  bool Allow0RTT = false;
  // Tell the peer not to migrate (disable_active_migration); a server then also ignores a
  // client that moves.
  bool DisablePathMigration = false;
  // Client: NEW_TOKEN tokens per server, used for the next connection's Initial.
  std::shared_ptr<TokenStore> Tokens;
  // Server: answer every new client with a Retry (address validation) unless it brings a valid
  // token; with RequireAddressValidationFn, decide per address.
  bool RequireAddressValidation = false;
  std::function<bool(const net::Addr&)> RequireAddressValidationFn;
  // The key of stateless reset tokens (32 bytes). A server restarted with the same key can reset
  // connections it lost; empty: random per endpoint.
  Bytes StatelessResetKey;
  // Batched sends on a system socket: GSO (segmentation offload) unless disabled; ECN marks
  // (ECT(0)) only when not disabled.
  bool DisableGSO = false;
  bool DisableECN = true;
  // A key update once this many packets were sealed with one key (0: only at the AEAD's limit).
  uint64_t KeyUpdateInterval = 0;
  // The largest number of connections a listener keeps in its handshake at once; further new
  // clients are refused (CONNECTION_REFUSED).
  size_t MaxHandshakes = 1024;
  // The most connections a listener keeps; further new clients are refused.
  size_t MaxConnections = 100000;
};

// The process's switches (the executor's quic-disable-gso and quic-disable-ecn): GSO off turns
// it off on every endpoint; ECN on (disable_ecn false) marks and counts on every connection,
// also those whose Config leaves DisableECN at its default. Until set: GSO on, ECN off.
void SetProcessSwitches(bool disable_gso, bool disable_ecn);
// The settings an endpoint runs with: config under the process's switches.
Config WithProcessSwitches(Config config);

// What a connection agreed in its handshake.
struct ConnectionState {
  std::string alpn;
  std::string server_name;
  uint16_t cipher_suite = 0;
  bool resumed = false;
  bool used_0rtt = false;  // early data was sent (client) or taken (server) and accepted
  bool ech_accepted = false;
  bool handshake_complete = false;
  std::vector<Bytes> peer_certificates;
};

// Connection statistics for callers and benchmarks.
struct ConnectionStats {
  uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0;
  uint64_t bytes_sent = 0, bytes_received = 0;
  Duration smoothed_rtt{}, min_rtt{};
  int64_t congestion_window = 0;
  uint64_t max_datagram_size = 0;
  uint64_t key_updates = 0;
  // ECN: packets received with a mark (ECT(0), ECT(1), CE); the peer's counts of ours from
  // its last acknowledgements (ECT(0), CE); whether the path proved ECN-capable, or failed.
  uint64_t ecn_ect0_received = 0, ecn_ect1_received = 0, ecn_ce_received = 0;
  uint64_t ecn_ect0_acked = 0, ecn_ce_acked = 0;
  bool ecn_capable = false, ecn_failed = false;
};

}  // namespace torvane::transport::quic
