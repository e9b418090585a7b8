/*
 * Wraps the streams and packet connections that adapters make, so that each carries its proxy
 * chain and can answer for its destination. The factories at the end first add emulated deadlines
 * where there is no system socket, then build the wrapper and append the adapter as the first
 * chain entry. After that, I/O, deadlines and closing pass straight to the inner connection, while
 * chain and destination queries are answered by the wrapper. AddRef swaps the inner connection for
 * one that also holds a reference, so it has to run before other tasks use the connection.
 */
#include "core/adapter/outbound/conn.h"

#include "core/adapter/outbound/base.h"
#include "core/common/buf/buffer.h"
#include "core/common/net/deadline/conn.h"
#include "core/common/net/deadline/packet_conn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/ref_conn.h"
#include "core/common/utils/uuid.h"

namespace torvane::adapter::outbound {

namespace {

// The host part of "host:port"; empty when the text has no host and port.
std::string HostOf(const std::string& addr) {
  // "proxy.example:8080" gives "proxy.example"; an adapter without an address has the empty text,
  // which does not split and gives an empty host.
  auto split = net::SplitHostPort(addr);
  return split.ok() ? split->first : std::string();
}

// Chain bookkeeping shared by both wrappers. Chains are only appended to by the task that made
// or forwards the connection, before the connection is handed on, so they take no lock.
class ChainRecord {
 public:
  // Both lists grow together, so the same index names the same proxy in each. A proxy without a
  // provider still adds an empty provider name to keep them aligned.
  void Append(const constant::ProxyAdapter& a) {
    chain_.push_back(a.Name());
    pd_chain_.push_back(a.ProxyInfo().ProviderName);
  }
  const constant::Chain& chain() const { return chain_; }
  const constant::Chain& pd_chain() const { return pd_chain_; }

 private:
  constant::Chain chain_;
  constant::Chain pd_chain_;
};

// The stream wrapper. It keeps no buffer of its own, so bytes never wait here and callers may go
// around it to the connection below.
class OutboundConn final : public constant::Conn, public AddRefConn {
 public:
  OutboundConn(net::ConnPtr inner, std::string adapter_addr)
      : inner_(std::move(inner)), adapter_addr_(std::move(adapter_addr)) {}

  net::IoResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }

  Error ReadBuffer(buf::Buffer& b) override {
    // If the inner stream has buffer operations of its own, it gets the buffer itself; otherwise
    // one plain Read fills the buffer's free space.
    if (auto c = std::dynamic_pointer_cast<constant::Conn>(inner_)) return c->ReadBuffer(b);
    auto r = inner_->Read(b.FreeBytes());
    // The bytes are kept even when the same read also reports an error, so data that arrives
    // together with an end of stream is not lost.
    if (r.n > 0) b.Extend(r.n);
    return r.err;
  }
  Error WriteBuffer(buf::Buffer& b) override {
    // The same choice as in ReadBuffer: an inner stream with buffer operations takes the buffer,
    // any other gets the filled bytes in one Write.
    if (auto c = std::dynamic_pointer_cast<constant::Conn>(inner_)) return c->WriteBuffer(b);
    auto r = inner_->Write(b.Bytes());
    return r.err;
  }

  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  constant::Chain Chains() const override { return chains_.chain(); }
  constant::Chain ProviderChains() const override { return chains_.pd_chain(); }

  std::string RemoteDestination() const override {
    // The address the stream is really connected to comes first. The adapter's configured address
    // serves only when that one is invalid or cannot be turned into metadata, as with a pipe.
    net::Addr remote = inner_->RemoteAddr();
    if (remote.IsValid()) {
      constant::Metadata m;
      // SetRemoteAddr returns an error, so the negation means success. A host name is preferred,
      // and the IP is given only when there is none.
      if (!m.SetRemoteAddr(remote) && m.Valid()) return m.Host.empty() ? m.DstIP.String() : m.Host;
    }
    return HostOf(adapter_addr_);
  }

  void AddRef(std::shared_ptr<const void> ref) override {
    // The old inner stream moves into the new one, and later calls go through it. A second call
    // wraps once more, so earlier references are kept. Nothing locks inner_, so this must not run
    // beside a read or write.
    inner_ = net::NewRefConn(inner_, std::move(ref));
  }

  // Reads go straight to the connection below.
  Error WaitReadable() override { return inner_->WaitReadable(); }
  // The caller gets shared ownership of the current inner stream, which after AddRef is the one
  // holding the reference; keeping it keeps the referenced object alive as well.
  std::shared_ptr<net::Conn> Upstream() const override { return inner_; }
  // True because Read and Write add nothing to the inner calls. If either began to count or change
  // bytes, its flag would have to become false, or callers that unwrap would skip that work.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  std::optional<bool> NeedHandshake() const override { return inner_->NeedHandshake(); }

 private:
  net::ConnPtr inner_;
  std::string adapter_addr_;
  ChainRecord chains_;
};

// The datagram counterpart of OutboundConn. It adds an identity of its own and the adapter's UDP
// resolution to the chain and destination.
class OutboundPacketConn final : public constant::PacketConn, public AddRefConn {
 public:
  OutboundPacketConn(net::packet::EnhancePacketConnPtr inner, std::string adapter_name,
                     std::string conn_id, std::string adapter_addr, ResolveUDPFunc resolve)
      : inner_(std::move(inner)),
        adapter_name_(std::move(adapter_name)),
        conn_id_(std::move(conn_id)),
        adapter_addr_(std::move(adapter_addr)),
        resolve_(std::move(resolve)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    return inner_->ReadFrom(p, from);
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    return inner_->WriteTo(p, to);
  }
  net::packet::WaitReadResult WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Error Close() override { return inner_->Close(); }
  // Every packet connection has an address of its own, even when several share one socket
  // address: the adapter's name as network, a random id as text, the socket's address as raw.
  net::Addr LocalAddr() const override {
    return net::Addr(adapter_name_, conn_id_, inner_->LocalAddr().AddrPort());
  }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& m) override {
    // Without a resolver this reports success and leaves the metadata as it was.
    return resolve_ ? resolve_(ctx, m) : Error();
  }

  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  constant::Chain Chains() const override { return chains_.chain(); }
  constant::Chain ProviderChains() const override { return chains_.pd_chain(); }
  // A packet connection has no single peer, so only the adapter's own address can answer here.
  std::string RemoteDestination() const override { return HostOf(adapter_addr_); }

  void AddRef(std::shared_ptr<const void> ref) override {
    inner_ = net::packet::NewRefPacketConn(inner_, std::move(ref));
  }

  std::shared_ptr<net::PacketConn> Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::packet::EnhancePacketConnPtr inner_;
  std::string adapter_name_;
  // Chosen once at construction, so the text of LocalAddr stays the same for the connection's
  // whole life.
  std::string conn_id_;
  std::string adapter_addr_;
  // May be empty. When it comes from the shared_ptr overload of NewPacketConn, it also keeps the
  // adapter alive.
  ResolveUDPFunc resolve_;
  ChainRecord chains_;
};

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr conn, const constant::ProxyAdapter& adapter) {
  // Real sockets have deadlines from the system, and the two deadline types bring their own, so
  // these are left alone; wrapping them again would only add a layer to each read.
  if (conn->SystemFd() < 0 && !net::deadline::IsConn(conn.get()) &&
      !net::deadline::IsPipe(conn.get()))
    conn = net::deadline::NewConn(std::move(conn));
  // The address is copied into the wrapper, so the adapter reference is needed only during this
  // call.
  auto c = std::make_shared<OutboundConn>(std::move(conn), adapter.Addr());
  c->AppendToChains(adapter);
  return c;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const constant::ProxyAdapter& adapter,
                                      ResolveUDPFunc resolve) {
  // Has to be asked before pc is moved away on the next line.
  const bool system_socket = pc->SystemFd() >= 0;
  net::packet::EnhancePacketConnPtr enhanced = net::packet::NewEnhancePacketConn(std::move(pc));
  if (!system_socket) enhanced = net::deadline::NewEnhancePacketConn(std::move(enhanced));
  // If no random id can be made, the nil UUID is used and the connection is still returned, though
  // its local address is then no longer unique.
  auto id = utils::NewUUIDV4();
  auto c = std::make_shared<OutboundPacketConn>(std::move(enhanced), adapter.Name(),
                                                id.ok() ? id->String() : utils::kNilUUID.String(),
                                                adapter.Addr(), std::move(resolve));
  c->AppendToChains(adapter);
  return c;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc,
                                      const std::shared_ptr<ProxyAdapter>& adapter) {
  // The lambda captures the shared pointer by value, so the adapter cannot go away while the
  // connection may still resolve through it.
  ResolveUDPFunc resolve = [adapter](const ContextPtr& ctx, constant::Metadata& m) {
    return adapter->ResolveUDP(ctx, m);
  };
  return NewPacketConn(std::move(pc), *adapter, std::move(resolve));
}

}  // namespace torvane::adapter::outbound
