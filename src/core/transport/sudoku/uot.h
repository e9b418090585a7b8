#pragma once
// UDP over a Sudoku stream: each datagram framed as addrlen(2) | len(2) | address | payload,
// the address in the Sudoku address encoding (the target towards the server, the source back).
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::transport::sudoku {

Error WriteDatagram(net::Conn& w, std::string_view address, std::span<const uint8_t> payload);
struct Datagram {
  std::string address;
  std::vector<uint8_t> payload;
};
Result<Datagram> ReadDatagram(net::Conn& r);

// A packet connection over the stream: datagrams from host-name sources are skipped (with a
// debug line), a datagram longer than the buffer is skipped with "short buffer".
class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::ConnPtr conn_;
  std::mutex write_mu_;
};

}  // namespace torvane::transport::sudoku
