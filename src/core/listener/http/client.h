#pragma once
// Private to this folder: the per-connection HTTP client of the proxy listener. Its only way
// out is the tunnel: every upstream connection it opens is an in-memory pipe whose other end
// the tunnel receives with kind HTTP and the client connection's addresses. Idle upstream
// connections are kept per target (100 at most, for 90 s) and reused.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/constant/tunnel.h"
#include "core/listener/http/wire.h"
#include "core/listener/inbound/addition.h"

namespace torvane::listener::http {

struct OutgoingRequest {
  std::string scheme;  // "http" or "https"
  std::string host;    // where to connect: host with or without port
  wire::bhttp::request_header<>* head = nullptr;
  std::string resource;                                   // path and query
  ContextPtr ctx;                                         // ends the request when it ends
  bool chunked = false;                                   // the body has no length and goes chunked
  std::function<net::IoResult(std::span<uint8_t>)> body;  // absent: no body
  std::function<void()> on_body_sent;  // runs once the whole body (or none) is out
  bool body_complete = false;          // set by Do
};

struct Upstream;
struct BodyTask;

class Response {
 public:
  ~Response();
  wire::bhttp::response_header<> head;
  bool close = false;  // the upstream asked to close
  bool framing_chunked = false;
  std::optional<uint64_t> content_length;
  bool has_body = false;
  bool request_body_complete = true;

  net::IoResult ReadBody(std::span<uint8_t> p);
  // Ends the exchange: the upstream connection goes back to the pool when it is reusable.
  void Release(bool client_continues);

 private:
  friend class Client;
  class Client* client_ = nullptr;
  std::unique_ptr<Upstream> up_;
  std::unique_ptr<wire::Parser<false>> parser_;
  std::shared_ptr<BodyTask> body_task_;
  std::function<bool()> stop_watch_;
  bool released_ = false;
};

class Client {
 public:
  Client(constant::TunnelPtr tunnel, net::ConnPtr source,
         std::shared_ptr<adapter::inbound::Additions> additions);
  ~Client();

  Result<std::unique_ptr<Response>> Do(OutgoingRequest& req);
  void CloseIdleConnections();

 private:
  friend class Response;
  Result<std::unique_ptr<Upstream>> Dial(const std::string& scheme, const std::string& address,
                                         const std::string& key);
  std::unique_ptr<Upstream> TakeIdle(const std::string& key);
  void PutIdle(std::unique_ptr<Upstream> up);

  constant::TunnelPtr tunnel_;
  net::ConnPtr source_;
  std::shared_ptr<adapter::inbound::Additions> additions_;
  std::vector<std::unique_ptr<Upstream>> idle_;
};

}  // namespace torvane::listener::http
