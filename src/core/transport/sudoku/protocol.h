#pragma once
// What the Sudoku client and server say around the codec: the settings record and its checks,
// the address encoding, the table lists and the client's pick, KIP messages and the two hellos,
// the user hash, the seeds and key schedule, and the replay protector of client hellos.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/time.h"
#include "core/transport/sudoku/table.h"

namespace torvane::transport::sudoku {

struct ProtocolConfig {
  std::string server_address;
  std::string key;
  std::string aead_method;
  TablePtr table;
  std::vector<TablePtr> tables;  // when not empty it takes precedence over table
  int padding_min = 0;
  int padding_max = 0;
  bool enable_pure_downlink = false;
  std::string target_address;
  int handshake_timeout_seconds = 0;
  bool disable_http_mask = false;
  std::string http_mask_mode;
  bool http_mask_tls_enabled = false;
  std::string http_mask_host;
  std::string http_mask_path_root;
  std::string http_mask_multiplex;

  Error Validate() const;
  Error ValidateClient() const;
  // The configured tables: tables, else table alone, else none.
  std::vector<TablePtr> Candidates() const;
};

// NormalizeASCIIMode with the settings' own failure text.
Result<std::string> NormalizeTableType(std::string_view text);

// type 1 IPv4 | 3 name (length byte) | 4 IPv6, then the port, big-endian.
Result<std::vector<uint8_t>> EncodeAddress(std::string_view host_port);
Result<std::string> DecodeAddress(net::Conn& r);
// The same over bytes in memory; the count used with the text.
Result<std::pair<std::string, size_t>> DecodeAddress(std::span<const uint8_t> b);

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(
    std::string_view key, std::string_view table_type, std::string_view custom_table,
    const std::vector<std::string>& custom_tables);
// The same, holding the plain entropy table in front when the first pattern shapes it.
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view key, std::string_view table_type, std::string_view custom_table,
    const std::vector<std::string>& custom_tables);

struct ClientTablePick {
  TablePtr table;
  uint32_t hint = 0;
  bool send_hint = false;
};
Result<ClientTablePick> PickClientTable(const ProtocolConfig& config);

// --- KIP ---

// "kip protocol error": every KIP framing failure wraps it.
extern const Error ErrKIP;

enum KIPType : uint8_t {
  kKIPClientHello = 1,
  kKIPServerHello = 2,
  kKIPOpenTCP = 16,
  kKIPStartMux = 17,
  kKIPStartUoT = 18,
  kKIPSkipped = 20,
};
inline constexpr uint32_t kKIPFeatures = 0x17;

struct KIPMessage {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// The header in one write, the payload in a second.
Error WriteKIPMessage(net::Conn& w, uint8_t type, std::span<const uint8_t> payload);
Result<KIPMessage> ReadKIPMessage(net::Conn& r);

struct KIPClientHello {
  int64_t timestamp = 0;  // Unix seconds
  std::array<uint8_t, 8> user_hash{};
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 32> client_pub{};
  uint32_t features = 0;
  uint32_t table_hint = 0;
  bool has_table_hint = false;
  std::vector<uint8_t> Encode() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b);

struct KIPServerHello {
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 32> server_pub{};
  uint32_t selected_feats = 0;
  std::vector<uint8_t> Encode() const;
};
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b);

// --- keys ---

// The labels of the key schedule (ASCII; each pair differs only in its direction part).
inline constexpr std::string_view kPSKLabelC2S = "sudoku-psk-c2s";
inline constexpr std::string_view kPSKLabelS2C = "sudoku-psk-s2c";
inline constexpr std::string_view kSessionLabelC2S = "sudoku-session-c2s";
inline constexpr std::string_view kSessionLabelS2C = "sudoku-session-s2c";

std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key);
std::string UserHashHex(const std::array<uint8_t, 8>& h);
// A private key (hex scalar, or split pair) gives its public point's hex; a public point is
// re-encoded canonically; any other key is used as it stands (trimmed).
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

struct DirectionalBases {
  std::array<uint8_t, 32> c2s{}, s2c{};
};
DirectionalBases DerivePSKDirectionalBases(std::string_view seed);
Result<DirectionalBases> DeriveSessionDirectionalBases(std::string_view seed,
                                                       std::span<const uint8_t> shared,
                                                       std::span<const uint8_t> nonce);

struct X25519KeyPair {
  std::array<uint8_t, 32> priv{}, pub{};
};
Result<X25519KeyPair> GenerateX25519();
Result<std::array<uint8_t, 32>> X25519SharedSecret(const std::array<uint8_t, 32>& priv,
                                                   std::span<const uint8_t> peer_pub);

// The table a client hello's hint names among the configured ones.
Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed,
                                         const std::vector<TablePtr>& tables,
                                         const KIPClientHello* hello);

// Client hellos seen in the last minute, per user hash: a nonce is accepted once within its
// window. One protector serves every Sudoku server of the running core.
class ReplayProtector {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr Duration kWindow = std::chrono::seconds(60);

  bool Allow(std::string_view user_hash, TimePoint now, const std::array<uint8_t, 16>& nonce);
  // The nonces held for a user (for tests).
  size_t Entries(std::string_view user_hash);
  // The protector of the process.
  static ReplayProtector& Shared();

 private:
  struct NonceSet {
    std::mutex mu;
    std::map<std::array<uint8_t, 16>, TimePoint> m;
    TimePoint last_prune{};
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<NonceSet>> users_;
};

}  // namespace torvane::transport::sudoku
