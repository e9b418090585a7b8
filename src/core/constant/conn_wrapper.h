#pragma once
// Bases for wrappers of outbound connections: every operation goes to the wrapped connection,
// and the capability protocol reports it as the layer below. A wrapper overrides only what it
// changes. As with the stream wrappers of core/common/net (wrapper.h), `ConnWrapper` is for a
// layer that transforms bytes or must see them (a copy goes through it unless it says a
// direction passes through) and `PassThroughWrapper` for one that only looks or holds (a copy
// steps past it).
#include <memory>
#include <utility>

#include "core/constant/adapters.h"

namespace torvane::constant {

class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr inner) : inner_(std::move(inner)) {}

  net::IoResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Error ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Error WriteBuffer(buf::Buffer& b) override { return inner_->WriteBuffer(b); }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  void AppendToChains(const ProxyAdapter& a) override { inner_->AppendToChains(a); }
  Chain Chains() const override { return inner_->Chains(); }
  Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

  std::shared_ptr<net::Conn> Upstream() const override { return inner_; }
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  std::optional<bool> NeedHandshake() const override { return inner_->NeedHandshake(); }

  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

class PassThroughWrapper : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

class PacketConnWrapper : public PacketConn {
 public:
  explicit PacketConnWrapper(PacketConnPtr inner) : inner_(std::move(inner)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    return inner_->ReadFrom(p, from);
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    return inner_->WriteTo(p, to);
  }
  net::packet::WaitReadResult WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Error ResolveUDP(const ContextPtr& ctx, Metadata& m) override {
    return inner_->ResolveUDP(ctx, m);
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  void AppendToChains(const ProxyAdapter& a) override { inner_->AppendToChains(a); }
  Chain Chains() const override { return inner_->Chains(); }
  Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

  std::shared_ptr<net::PacketConn> Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  const PacketConnPtr& Inner() const { return inner_; }

 protected:
  PacketConnPtr inner_;
};

}  // namespace torvane::constant
