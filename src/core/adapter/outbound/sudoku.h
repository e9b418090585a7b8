#pragma once
// The Sudoku adapter ("sudoku"): every carrier connection runs the Sudoku client handshake,
// then names what it carries: one TCP target, a multiplexed session ("http-mask-multiplex"
// "on": one shared session, a stream per connection) or UDP over the stream. The carrier is a
// TCP connection, led by a random HTTP request head in the "legacy" camouflage.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/transport/sudoku/httpmask/client.h"
#include "core/transport/sudoku/mux.h"
#include "core/transport/sudoku/protocol.h"

namespace torvane::adapter::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
  static const structure::RecordInfo& Fields();
};

struct SudokuOption : ServerOption {
  BasicOption Basic;
  std::string Name;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  static const structure::RecordInfo& Fields();
};

class Sudoku final : public Base {
 public:
  Sudoku(BaseOption base, SudokuOption option, transport::sudoku::ProtocolConfig conf);
  ~Sudoku() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  const transport::sudoku::ProtocolConfig& BaseConfig() const { return base_conf_; }

 private:
  Result<transport::sudoku::ProtocolConfig> BuildConfig(const constant::Metadata* m) const;
  Result<net::ConnPtr> DialAndHandshake(const ContextPtr& ctx,
                                        const transport::sudoku::ProtocolConfig& conf);
  Result<net::ConnPtr> DialMultiplex(const ContextPtr& ctx, const std::string& target);
  Result<std::shared_ptr<transport::sudoku::MultiplexClient>> MuxClient(const ContextPtr& ctx);
  void ResetMuxClient();
  // The tunnel client shared by the dials of multiplex "auto", keyed "addr|tls|host".
  Result<std::shared_ptr<transport::sudoku::httpmask::TunnelClient>> HTTPMaskClient(
      const transport::sudoku::ProtocolConfig& conf);
  void ResetHTTPMaskClient();

  SudokuOption option_;
  transport::sudoku::ProtocolConfig base_conf_;
  std::mutex mux_mu_;
  std::shared_ptr<transport::sudoku::MultiplexClient> mux_;
  std::mutex http_mask_mu_;
  std::shared_ptr<transport::sudoku::httpmask::TunnelClient> http_mask_client_;
  std::string http_mask_key_;
};

// Checks "server is required", "invalid port: %d", "key is required", the table type and the
// tables ("build table(s) failed: %w"); the other settings are checked on every dial.
Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

ProxyKind SudokuKind();

}  // namespace torvane::adapter::outbound
