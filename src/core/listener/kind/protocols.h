#pragma once
// The "trojan" and "vmess" kinds of the "listeners" list: option records, each turned into the
// server's settings record when built, and the server started by Listen.
#include <memory>
#include <string>
#include <vector>

#include "core/constant/listener.h"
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

Result<constant::InboundListenerPtr> NewTrojan(std::shared_ptr<TrojanOption> options);
Result<constant::InboundListenerPtr> NewVmess(std::shared_ptr<VmessOption> options);
ListenerKind TrojanKind();
ListenerKind VmessKind();

}  // namespace torvane::listener::kind
