/*
 * Runs the server side of a multiplexed carrier. ServeSession reads the preamble, stacks pacing
 * and padding on the carrier, opens the session and starts a task for each accepted stream.
 * ServeStream reads the request and either answers it here (the rate exchange and refused nested
 * sessions) or passes the stream to the handler. The PacedConn is shared by all tasks of a
 * session, so a rate agreed on one stream applies to the whole carrier.
 */
#include "core/transport/mux/service.h"

#include <algorithm>
#include <mutex>

#include "core/common/net/readfull.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"
#include "core/transport/mux/paced.h"

namespace torvane::transport::mux {

const Error ErrPaddingRequired = Error::Sentinel("mux: padding required");
const Error ErrNestedSession = Error::Sentinel("mux: nested session refused");

namespace {

// Applies to the preamble and to each stream's request, not to the data that follows.
constexpr Duration kRequestTimeout = seconds(60);

// The bytes are the type, a length, the name and then the port. The sizes are compared first, so
// the name comparison stays inside the buffer; letter case matters.
bool IsName(const socks5::Addr& a, std::string_view name) {
  auto b = a.bytes();
  return a.Type() == socks5::kAtypDomainName && b.size() >= 2 && b[1] == name.size() &&
         b.size() >= 2 + name.size() && std::equal(name.begin(), name.end(), b.begin() + 2);
}

// The server's stream: the success status goes out in front of the first bytes, so that a
// target that never answers leaves the client an end of stream rather than a false success.
class ServerStream final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  net::IoResult Write(std::span<const uint8_t> p) override {
    {
      std::lock_guard lk(mu_);
      if (!sent_) {
        sent_ = true;
        std::vector<uint8_t> first{0};
        first.insert(first.end(), p.begin(), p.end());
        auto r = inner_->Write(first);
        // Takes the status byte off the count, so the caller sees only how much of p was written.
        if (r.err) return {r.n > 0 ? r.n - 1 : 0, r.err};
        return {p.size(), Error()};
      }
    }
    return inner_->Write(p);
  }
  Error CloseWrite() override {
    {
      std::lock_guard lk(mu_);
      // A target that ends without sending anything still succeeded, so the status goes out before
      // the end of the stream.
      if (!sent_) {
        sent_ = true;
        const uint8_t ok = 0;
        if (auto r = inner_->Write(std::span(&ok, 1)); r.err) return r.err;
      }
    }
    return inner_->CloseWrite();
  }
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  bool ReaderReplaceable() const override { return true; }  // reads pass straight through
  bool WriterReplaceable() const override {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable Mutex mu_;
  bool sent_ = false;
};

uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The client sends the rate it can receive at, and the lower of the two limits wins: with
// 10,000,000 here and 5,000,000 from the client, the carrier is paced at 5,000,000 B/s.
void ServeBrutal(const net::ConnPtr& stream, const ServiceOptions& options,
                 const std::shared_ptr<PacedConn>& carrier) {
  uint8_t rate[8];
  if (net::ReadFull(*stream, rate).err) return;
  if (!options.Brutal.Enabled) {
    stream->Write(EncodeStreamResponse(Error::New("brutal is not enabled by the server")));
    return;
  }
  // Paced before the answer leaves, so every stream the client opens after it is. A rate of 0
  // on either side leaves the session unpaced.
  const uint64_t send = std::min(options.Brutal.SendBps, Be64(rate));
  if (carrier) carrier->SetRate(send);
  log::Debugln("[Mux] brutal: send rate %d B/s toward the client", send);
  std::vector<uint8_t> out{0};
  for (int i = 7; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(options.Brutal.ReceiveBps >> (8 * i)));
  stream->Write(out);
}

void ServeStream(net::ConnPtr stream, const ServiceOptions& options, const ServiceHandler& handler,
                 const std::shared_ptr<PacedConn>& carrier) {
  stream->SetReadDeadline(After(kRequestTimeout));
  auto req = ReadStreamRequest(*stream);
  // Cleared once the request is in, or a stream with a quiet client would fail after 60 seconds.
  stream->SetReadDeadline(kNoDeadline);
  if (!req.ok()) {
    log::Debugln("[Mux] stream request: %s", req.error().Text());
    stream->Close();
    return;
  }
  if (IsName(req->Destination, kBrutalExchangeDomain)) {
    ServeBrutal(stream, options, carrier);
    stream->Close();
    return;
  }
  if (IsName(req->Destination, kSessionDestination)) {
    stream->Write(EncodeStreamResponse(ErrNestedSession));
    stream->Close();
    return;
  }
  if (req->UDP) {
    // For UDP the status goes out at once, because the packet framing has no place for it and the
    // client waits for it before its first datagram.
    const uint8_t ok = 0;
    if (stream->Write(std::span(&ok, 1)).err) {
      stream->Close();
      return;
    }
    net::Addr dest = req->Destination.UDPAddr();
    if (!dest.IsValid()) dest = net::Addr("udp", req->Destination.String());
    // From here the handler has the stream, and this function does not close it. The same holds
    // for the TCP case below.
    handler.Packet(NewStreamPacketConn(std::move(stream), req->PacketAddr, dest), req->Destination);
    return;
  }
  handler.Stream(std::make_shared<ServerStream>(std::move(stream)), req->Destination);
}

}  // namespace

// Blocks until the session stops accepting streams. Errors before that point are returned with the
// carrier closed; an ended session counts as success.
Error ServeSession(net::ConnPtr carrier, const ServiceOptions& options,
                   const ServiceHandler& handler) {
  carrier->SetReadDeadline(After(kRequestTimeout));
  auto preamble = ReadPreamble(*carrier);
  carrier->SetReadDeadline(kNoDeadline);
  if (!preamble.ok()) {
    carrier->Close();
    return preamble.error();
  }
  if (options.Padding && !preamble->padding) {
    carrier->Close();
    return ErrPaddingRequired;
  }
  std::shared_ptr<PacedConn> paced;
  // Pacing lies below padding, so padding bytes count toward the rate. The rate starts at 0, which
  // is unpaced, until a client runs the exchange. With Brutal off, paced stays null.
  if (options.Brutal.Enabled) carrier = paced = std::make_shared<PacedConn>(std::move(carrier));
  if (preamble->padding) carrier = NewPaddingConn(std::move(carrier));
  // The carrier is passed as a copy of the pointer, so it can still be closed here if the session
  // fails to start.
  auto session = NewSession(preamble->protocol, carrier, false);
  if (!session.ok()) {
    carrier->Close();
    return session.error();
  }
  for (;;) {
    auto stream = (*session)->Accept();
    if (!stream.ok()) break;
    net::ConnPtr s = *stream;
    // Options and handler are captured by value, since a stream's task may still run after this
    // function has returned and its references are gone.
    if (Error e = TryStartTask("mux-stream", [s, options, handler, paced] {
          ServeStream(s, options, handler, paced);
        })) {
      // If no task can be started, only this stream is dropped and the session goes on.
      s->Close();
    }
  }
  (*session)->Close();
  return Error();
}

}  // namespace torvane::transport::mux
