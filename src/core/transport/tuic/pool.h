#pragma once
// The TUIC client pool of one node: stream connections and packet sessions are spread over
// separate lists of clients, each with its own QUIC connection. A request goes to the client
// with the fewest open streams (the newer on a tie); a client that refuses with "tuic: too many
// open streams" makes a new one for one retry; clients idle for 30 minutes are closed at the
// next choice. Close ends every client, so a dropped node keeps no connection alive.
#include <list>
#include <memory>
#include <mutex>

#include "core/transport/tuic/client.h"

namespace torvane::transport::tuic {

class PoolClient final : public std::enable_shared_from_this<PoolClient> {
 public:
  static constexpr Duration kIdleTimeout = minutes(30);

  PoolClient(std::shared_ptr<const ClientOption> option, DialFunc dial)
      : option_(std::move(option)), dial_(std::move(dial)) {}
  ~PoolClient() { Close(); }

  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, const constant::Metadata& m);
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, const constant::Metadata& m);
  // Closes every client (each QUIC connection goes once its last stream is released) and
  // empties the lists; later requests start new clients.
  void Close();

  size_t Clients(bool udp);

 private:
  struct List {
    std::mutex mu;
    std::list<ClientPtr> clients;  // newest first
  };
  ClientPtr Get(List& l, bool udp);
  ClientPtr New(List& l, bool udp);  // with l.mu held

  std::shared_ptr<const ClientOption> option_;
  DialFunc dial_;
  List tcp_, udp_;
};

}  // namespace torvane::transport::tuic
