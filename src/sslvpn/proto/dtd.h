#pragma once
// The "config-auth" documents of the gateway: the decoded reply record and the text escaping of
// the request documents.
//
// Decoding is strict about what a gateway may make the parser do: the body is capped at 1 MiB
// before parsing, a document type declaration is refused (so no entity can be declared, let
// alone expanded), nothing is fetched from the network and nesting stays within the parser's
// default depth limit.
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::sslvpn::proto {

inline constexpr size_t kMaxDocumentBytes = 1 << 20;

struct AuthError {
  std::string Param1;
  std::string Value;
};

struct AuthForm {
  std::string Action;
  std::vector<std::string> Groups;  // every "option" inside "select"
};

struct AuthSection {
  std::string Username;
  std::string Password;
  std::string Message;
  std::string Banner;
  AuthError Error;
  AuthForm Form;
};

struct DeviceId {
  std::string ComputerName;
  std::string DeviceType;
  std::string PlatformVersion;
  std::string UniqueId;
  std::string UniqueIdGlobal;
};

struct OpaqueGroup {
  std::string TunnelGroup;
  std::string GroupAlias;
  std::string ConfigHash;
};

struct CustomAttr {
  std::string DynamicSplitExcludeDomains;
  std::string DynamicSplitIncludeDomains;
};

struct DTD {
  std::string XMLName;
  std::string Client;
  std::string Type;
  std::string AggregateAuthVersion;
  std::string Version;
  std::string GroupAccess;
  std::string GroupSelect;
  std::string SessionToken;
  AuthSection Auth;
  DeviceId Device;
  OpaqueGroup Opaque;
  std::string MacAddress;  // mac-address-list / mac-address
  CustomAttr Config;       // config / opaque / custom-attr
};

extern const Error ErrDocumentTooLarge;  // "XML document larger than 1 MiB"
extern const Error ErrDocumentType;      // "XML document type declarations are not accepted"

// Decodes a "config-auth" document. A root of another name fails with
// "expected element type <config-auth> but have <NAME>"; a malformed document with the
// parser's own text.
Result<DTD> DecodeDTD(std::string_view body);

// The text with the XML special characters escaped (& < > " ' and tab, newline, return as
// character references), fit for element text and attribute values alike.
std::string EscapeXML(std::string_view text);

}  // namespace torvane::sslvpn::proto
