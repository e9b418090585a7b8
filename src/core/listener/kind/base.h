#pragma once
// What every configurable inbound kind shares: the common keys of a "listeners" entry
// (`BaseOption`), the common part of the listener object (`Base`) with its address text and the
// additions that stamp the listener's name, sub-rules and proxy on its traffic, the users list
// with its authentication store, and the equality of option records.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/encoding/structure/decoder.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/net/addr.h"
#include "core/common/utils/ranges.h"
#include "core/constant/listener.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/inbound/addition.h"

namespace torvane::listener::kind {

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;

  // WithInName, WithSpecialRules, WithSpecialProxy of the current texts, in that order.
  adapter::inbound::Additions Additions() const;

  static const structure::RecordInfo& Fields() {
    using S = BaseOption;
    static const structure::RecordInfo info{
        structure::Field<&S::NameStr>("NameStr", R"(inbound:"name")"),
        structure::Field<&S::Listen>("Listen", R"(inbound:"listen,omitempty")"),
        structure::Field<&S::Port>("Port", R"(inbound:"port,omitempty")"),
        structure::Field<&S::SpecialRules>("SpecialRules", R"(inbound:"rule,omitempty")"),
        structure::Field<&S::SpecialProxy>("SpecialProxy", R"(inbound:"proxy,omitempty")"),
    };
    return info;
  }
};

struct AuthUser {
  std::string Username;
  std::string Password;
  static const structure::RecordInfo& Fields() {
    using S = AuthUser;
    static const structure::RecordInfo info{
        structure::Field<&S::Username>("Username", R"(inbound:"username")"),
        structure::Field<&S::Password>("Password", R"(inbound:"password")"),
    };
    return info;
  }
};
// Absent (nullopt): the global users; empty: nobody is asked for credentials.
using AuthUsers = std::optional<std::vector<AuthUser>>;
authstore::AuthStorePtr GetAuthStore(const AuthUsers& users);

// The records of every kind compare by their serialised form under the declared field names.
std::string SerialiseNode(const yaml::Node& n);
template <class T>
std::string SerialiseOption(const T& record) {
  return SerialiseNode(structure::Encode(record, ""));
}

// Option records of every kind: equal when their serialised texts are equal, whatever the kind.
class SerialisedConfig : public constant::InboundConfig {
 public:
  virtual std::string Serialised() const = 0;
  bool Equal(const constant::InboundConfig& other) const override {
    auto* o = dynamic_cast<const SerialisedConfig*>(&other);
    return o && o->Serialised() == Serialised();
  }
};

// Builds a listener object from its "listeners" entry (nothing bound yet).
using ListenerMaker =
    std::function<Result<constant::InboundListenerPtr>(const yaml::Node& mapping)>;

// A kind of the "listeners" list: the text of its "type" key and how an entry is built.
struct ListenerKind {
  std::string type;
  ListenerMaker make;
};

// Reads "listeners" entries: keys under the "inbound" tag, dashes and case folded.
const structure::Decoder& InboundDecoder();

// A kind whose entry is decoded over a record T that already holds the kind's defaults, then
// built by build (Result<constant::InboundListenerPtr>(std::shared_ptr<T>)).
template <class T, class Build>
ListenerKind DecodedListenerKind(std::string type, std::function<void(T&)> defaults, Build build) {
  return {std::move(type),
          [defaults = std::move(defaults),
           build](const yaml::Node& m) -> Result<constant::InboundListenerPtr> {
            auto record = std::make_shared<T>();
            if (defaults) defaults(*record);
            if (Error e = InboundDecoder().Decode(m, record.get())) return e;
            return build(std::move(record));
          }};
}

class Base {
 public:
  // Fills the default listen address into opts, then parses it and the port list.
  static Result<Base> New(BaseOption& opts);

  const std::string& Name() const { return name_; }
  // One "host:port" per port, joined by ","; port 0 when no port is configured.
  std::string RawAddress() const;
  std::vector<std::string> Addresses() const;
  adapter::inbound::Additions Additions() const { return config_->Additions(); }
  const net::IP& ListenIP() const { return listen_; }
  const utils::IntRanges<uint16_t>& Ports() const { return ports_; }

 private:
  const BaseOption* config_ = nullptr;
  std::string name_;
  net::IP listen_;
  utils::IntRanges<uint16_t> ports_;
};

}  // namespace torvane::listener::kind
