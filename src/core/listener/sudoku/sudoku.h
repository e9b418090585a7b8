#pragma once
// The Sudoku server: the Sudoku handshake on every listen address, then what the client's first
// session message names: one TCP target, a multiplexed session (a tunnel connection per stream)
// or UDP over the stream (a tunnel packet per datagram). A client that fails the handshake is
// relayed to the fallback address when one is set, every byte it sent replayed there first, so
// that a probe meets an ordinary service; without a fallback it is closed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"
#include "core/transport/sudoku/protocol.h"

namespace torvane::listener::sudoku {

// The settings of one server (one listen address, or several separated by ",").
struct SudokuServer {
  bool Enable = true;
  std::string Listen;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
};

// The protocol settings of a server record: "sudoku inbound requires key", the table type's
// and the tables' errors.
Result<transport::sudoku::ProtocolConfig> BuildProtocolConfig(const SudokuServer& settings);

class Listener final : public protocol::Server {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  ~Listener() override;

 private:
  // Serves one accepted connection until it ends.
  void Serve(net::ConnPtr conn) const override;
  friend Result<std::shared_ptr<Listener>> New(const SudokuServer&, constant::TunnelPtr,
                                               adapter::inbound::Additions);

  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-SUDOKU". One server per address of the list;
// the first address that cannot listen fails the whole (what listened is closed again).
Result<ListenerPtr> New(const SudokuServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::sudoku
