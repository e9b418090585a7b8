#pragma once
// A connected pair of sub-streams of one multiplexed session over two carrier ends, for the
// conformance suite. Closing the opening end also closes its session, and its destruction waits
// for the serving end to finish, so that nothing of the pair outlives the test.
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "core/common/net/conn.h"
#include "core/common/net/readfull.h"
#include "core/transport/vmessmux/mux.h"

namespace torvane::transport::vmessmux::testing {

class OwningConn final : public net::Conn {
 public:
  OwningConn(net::ConnPtr inner, SessionPtr session, std::shared_future<Error> served)
      : inner_(std::move(inner)), session_(std::move(session)), served_(std::move(served)) {}
  // The serving end may still be held by its sub-stream until that is closed too.
  ~OwningConn() override {
    Close();
    served_.wait_for(std::chrono::seconds(10));
  }
  net::IoResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Error Close() override {
    Error e = inner_->Close();
    session_->Close();
    return e;
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }

 private:
  net::ConnPtr inner_;
  SessionPtr session_;
  std::shared_future<Error> served_;
};

inline std::pair<net::ConnPtr, net::ConnPtr> SubStreamPair(net::ConnPtr client_carrier,
                                                           net::ConnPtr server_carrier) {
  auto sub = std::make_shared<std::promise<net::ConnPtr>>();
  std::shared_future<Error> served =
      std::async(std::launch::async, [server_carrier, sub] {
        return Session::Serve(
            server_carrier, [sub](net::ConnPtr c, const Target&) { sub->set_value(c); }, nullptr);
      }).share();
  auto session = Session::Client(std::move(client_carrier));
  auto opened = session->Open({kNetworkTCP, "pair.test", 1});
  if (!opened.ok()) return {};
  // The opening frame goes with the first data; the serving end reads that byte away.
  (*opened)->Write(std::vector<uint8_t>{'!'});
  auto far = sub->get_future();
  if (far.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  net::ConnPtr served_end = far.get();
  uint8_t first[1];
  net::ReadFull(*served_end, first);
  return {std::make_shared<OwningConn>(*opened, session, served), served_end};
}

}  // namespace torvane::transport::vmessmux::testing
