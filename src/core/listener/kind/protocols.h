#pragma once
// The "trojan", "vmess", "vless", "snell", "anytls" and "trusttunnel" kinds of the "listeners"
// list: option records, each turned into the server's settings record when built, and the server
// started by Listen.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/constant/listener.h"
#include "core/listener/config/hysteria2_realm_server.h"
#include "core/listener/config/hysteria2_server.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/config/trusttunnel_server.h"
#include "core/listener/kind/base.h"
#include "core/listener/kind/local.h"
#include "core/listener/kind/shadowsocks.h"

namespace torvane::listener::kind {

struct TrojanUserOption {
  std::string Username;
  std::string Password;
  static const structure::RecordInfo& Fields();
};
struct TrojanSSOptionBlock {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static const structure::RecordInfo& Fields();
};
struct TrojanOption {
  BaseOption Base;
  std::vector<TrojanUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  TORVANE_TLS_OPTION_MEMBERS
  bool AllowInsecure = false;
  kind::MuxOption MuxOption;
  TrojanSSOptionBlock SSOption;
  static const structure::RecordInfo& Fields();
};

struct VmessUserOption {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
  static const structure::RecordInfo& Fields();
};
struct VmessOption {
  BaseOption Base;
  std::vector<VmessUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  TORVANE_TLS_OPTION_MEMBERS
  kind::MuxOption MuxOption;
  static const structure::RecordInfo& Fields();
};

struct VlessUserOption {
  std::string Username;
  std::string UUID;
  std::string Flow;
  static const structure::RecordInfo& Fields();
};
// The split-HTTP carrier's keys, every one optional, read into the carrier's settings record
// as given.
struct XHTTPConfigOption : config::XHTTPConfig {
  static const structure::RecordInfo& Fields();
};
struct VlessOption {
  BaseOption Base;
  std::vector<VlessUserOption> Users;
  std::string Decryption;
  std::string WsPath;
  XHTTPConfigOption XHTTPConfig;
  std::string GrpcServiceName;
  TORVANE_TLS_OPTION_MEMBERS
  bool AllowInsecure = false;
  kind::MuxOption MuxOption;
  static const structure::RecordInfo& Fields();
};

// "obfs-opts" of the snell kind: its two members by field name (keys matched without case).
struct SnellObfsOption {
  std::string Mode;
  std::string Host;
  static const structure::RecordInfo& Fields();
};
struct SnellOption {
  BaseOption Base;
  std::string Psk;
  int64_t Version = 0;
  bool UDP = true;
  SnellObfsOption ObfsOpts;
  static const structure::RecordInfo& Fields();
};

// "anytls": "certificate" and "private-key" must be present (empty with "allow-insecure").
// The records of "anytls", "tuic", "hysteria2" and "hysteria2-realm" are the servers' settings
// records with the listener's keys: Enable and Listen are set when the server is built.
struct AnyTLSOption : config::AnyTLSServer {
  BaseOption Base;
  static const structure::RecordInfo& Fields();
};

// "tuic": version 4 for "token", version 5 for "users" (UUID text to password), both at once
// when both are given; the defaults of the "tuic-server" record, "bbr" as the controller.
struct TuicOption : config::TuicServer {
  BaseOption Base;
  kind::MuxOption Mux;  // "mux-option", built into the record's MuxOption
  static const structure::RecordInfo& Fields();
};

// "hysteria2-realm": the rendezvous service; "token" is required, the rest has defaults.
struct Hysteria2RealmServerOption : config::Hysteria2RealmServer {
  BaseOption Base;
  static const structure::RecordInfo& Fields();
};

// The rendezvous block of "hysteria2" ("realm-opts"), every key optional.
struct Hysteria2RealmOptionBlock : config::Hysteria2RealmOption {
  static const structure::RecordInfo& Fields();
};

// "hysteria2": "certificate" and "private-key" must be present (both empty: a self-signed
// certificate).
struct Hysteria2Option : config::Hysteria2Server {
  BaseOption Base;
  kind::MuxOption Mux;                   // "mux-option", built into the record's MuxOption
  Hysteria2RealmOptionBlock RealmBlock;  // "realm-opts", the record's RealmOpts
  static const structure::RecordInfo& Fields();
};

// "sudoku": "key" is required ("sudoku inbound requires key"); "httpmask" overrides the
// camouflage keys.
struct SudokuHTTPMaskOption {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
  static const structure::RecordInfo& Fields();
};
struct SudokuOption {
  BaseOption Base;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeout;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  std::optional<SudokuHTTPMaskOption> HTTPMask;
  static const structure::RecordInfo& Fields();
};

// "trusttunnel": "certificate" and "private-key" must be present; the users list becomes a map
// (a later user of the same name wins).
struct TrustTunnelUserOption {
  std::string Username;
  std::string Password;
  static const structure::RecordInfo& Fields();
};
struct TrustTunnelOption : config::TrustTunnelServer {
  BaseOption Base;
  std::vector<TrustTunnelUserOption> UserList;  // "users", the record's Users
  static const structure::RecordInfo& Fields();
};

Result<constant::InboundListenerPtr> NewTrojan(std::shared_ptr<TrojanOption> options);
Result<constant::InboundListenerPtr> NewVmess(std::shared_ptr<VmessOption> options);
Result<constant::InboundListenerPtr> NewVless(std::shared_ptr<VlessOption> options);
// Writes 4 into a record without a version; refuses versions other than 4 and 5.
Result<constant::InboundListenerPtr> NewSnell(std::shared_ptr<SnellOption> options);
Result<constant::InboundListenerPtr> NewAnyTLS(std::shared_ptr<AnyTLSOption> options);
ListenerKind TrojanKind();
Result<constant::InboundListenerPtr> NewTuic(std::shared_ptr<TuicOption> options);
ListenerKind AnyTLSKind();
ListenerKind TuicKind();
Result<constant::InboundListenerPtr> NewHysteria2(std::shared_ptr<Hysteria2Option> options);
ListenerKind Hysteria2Kind();
// Fills the defaults: 65536 realms, 4 per address, the name pattern, "h2" and "http/1.1".
void Hysteria2RealmDefaults(Hysteria2RealmServerOption& o);
Result<constant::InboundListenerPtr> NewHysteria2RealmServer(
    std::shared_ptr<Hysteria2RealmServerOption> options);
ListenerKind Hysteria2RealmKind();
Result<constant::InboundListenerPtr> NewSudoku(std::shared_ptr<SudokuOption> options);
ListenerKind SudokuKind();
Result<constant::InboundListenerPtr> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> options);
ListenerKind TrustTunnelKind();
ListenerKind VmessKind();
ListenerKind VlessKind();
ListenerKind SnellKind();

}  // namespace torvane::listener::kind
