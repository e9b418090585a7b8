#pragma once
// The inbound of a protocol server kind: the server's settings built once from the option
// record, the server started by Listen and closed by Close, the record compared by its
// serialised form.
#include <memory>
#include <string>

#include "core/constant/listener.h"
#include "core/listener/kind/base.h"
#include "core/listener/kind/local.h"
#include "core/log/log.h"

namespace torvane::listener::kind {

// One protocol kind: the settings built once from the record, the server started by Listen.
template <class Option, class Settings, class Server>
class ProtocolInbound final : public constant::InboundListener {
 public:
  using Start = Result<std::shared_ptr<Server>> (*)(const Settings&, constant::TunnelPtr,
                                                    adapter::inbound::Additions);
  ProtocolInbound(std::shared_ptr<Option> record, kind::Base base, Settings settings, Start start,
                  const char* log_format)
      : record_(std::move(record)),
        base_(std::move(base)),
        config_(std::make_shared<OptionConfig<Option>>(record_)),
        vs_(std::move(settings)),
        start_(start),
        log_format_(log_format) {}

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  // The settings record the server is started from.
  const Settings& SettingsRecord() const { return vs_; }
  std::string Address() const override {
    if (!l_) return "";
    std::string out;
    for (const net::Addr& a : l_->AddrList()) {
      if (!out.empty()) out += ',';
      out += a.String();
    }
    return out;
  }
  Error Listen(constant::TunnelPtr tunnel) override {
    auto l = start_(vs_, std::move(tunnel), base_.Additions());
    if (!l.ok()) return l.error();
    l_ = *l;
    log::Infoln(log_format_, Name(), Address());
    return Error();
  }
  Error Close() override { return l_ ? l_->Close() : Error(); }

 private:
  std::shared_ptr<Option> record_;
  kind::Base base_;
  constant::InboundConfigPtr config_;
  Settings vs_;
  Start start_;
  const char* log_format_;
  std::shared_ptr<Server> l_;
};

// The inbound of one protocol server kind: its settings from the options, started by start.
template <class Option, class Settings, class L, class ToSettings, class Start>
Result<constant::InboundListenerPtr> NewProtocolInbound(std::shared_ptr<Option> options,
                                                        ToSettings to_settings, Start start,
                                                        const char* log_format) {
  auto base = kind::Base::New(options->Base);
  if (!base.ok()) return base.error();
  auto settings = to_settings(*options, base->RawAddress());
  using Inbound = ProtocolInbound<Option, Settings, L>;
  return constant::InboundListenerPtr(std::make_shared<Inbound>(
      std::move(options), std::move(base).value(), std::move(settings), start, log_format));
}

}  // namespace torvane::listener::kind
