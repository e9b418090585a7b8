/*
 * Translates between HTTP message heads and flat lists of HTTP/3 fields, in both directions. The
 * writing side puts pseudo-headers first and silently drops fields that must not travel. The
 * parsing side refuses the same connection-specific fields, and each refusal carries the message
 * error code with a text naming the cause. Requests, responses and trailers share one check for
 * regular fields; pseudo-headers are split off by their leading colon before that check runs.
 * Nothing is kept between calls.
 */
#include "core/transport/http3/headers.h"

#include <string>

#include "core/common/encoding/format.h"
#include "core/transport/http3/errors.h"

namespace torvane::transport::http3 {

namespace {

Error Malformed(std::string why) { return H3Error(kH3MessageError, "malformed message: " + why); }

// Fields HTTP/3 forbids (RFC 9114 section 4.2): they describe the hop, which QUIC replaces.
bool IsConnectionSpecific(std::string_view name) {
  // Exact lower-case comparison is enough when parsing, because CheckRegular runs CheckName first
  // and that refuses upper-case letters.
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

Error CheckName(std::string_view name) {
  if (name.empty()) return Malformed("empty field name");
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c >= 'A' && c <= 'Z') return Malformed(Format("upper-case field name %q", name));
    // Refuses space and control characters, DEL and a colon. The callers split off names with a
    // leading colon beforehand, so what is caught here is a colon further in, as in "a:b".
    if (u <= 0x20 || u == 0x7f || c == ':') {
      return Malformed(Format("field name %q", name));
    }
  }
  return {};
}

// An empty value passes. CR and LF are refused because they end a line in HTTP/1, where a
// forwarded value could otherwise begin a new field.
Error CheckValue(std::string_view name, std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return Malformed(Format("value of %q", name));
  }
  return {};
}

// Regular fields: valid, not connection-specific, "te" only as "trailers".
Error CheckRegular(std::string_view name, std::string_view value) {
  if (Error e = CheckName(name)) return e;
  if (Error e = CheckValue(name, value)) return e;
  if (IsConnectionSpecific(name)) return Malformed(Format("connection-specific field %q", name));
  if (name == "te" && value != "trailers") return Malformed("te other than trailers");
  return {};
}

// Drops where the parser would refuse, so a head built for another HTTP version can be sent as it
// is. "host" goes because :authority has that role, and colon names go so that a head's fields
// cannot add a second or late pseudo-header.
void AppendRegular(http2::Fields& out, const http2::Fields& fields) {
  for (const auto& [name, value] : fields) {
    if (IsConnectionSpecific(name) || name == "host" || (!name.empty() && name[0] == ':')) {
      continue;
    }
    out.emplace_back(name, value);
  }
}

}  // namespace

http2::Fields RequestFields(const http2::RequestHead& head) {
  http2::Fields out;
  out.emplace_back(":method", head.method);
  if (head.method == "CONNECT" && head.protocol.empty()) {
    out.emplace_back(":authority", head.authority);
  } else {
    if (!head.protocol.empty()) out.emplace_back(":protocol", head.protocol);
    out.emplace_back(":scheme", head.scheme);
    if (!head.authority.empty()) out.emplace_back(":authority", head.authority);
    out.emplace_back(":path", head.path);
  }
  // Must come after the pseudo-headers: ParseRequestFields refuses any that follow a regular
  // field.
  AppendRegular(out, head.fields);
  return out;
}

Result<http2::RequestHead> ParseRequestFields(const http2::Fields& fields, bool extendedConnect) {
  http2::RequestHead head;
  // A fresh head has defaults (GET and https among them). Cleared, a plain CONNECT comes back with
  // an empty scheme and path instead of values the peer never sent.
  head.method.clear();
  head.scheme.clear();
  head.path.clear();
  // Presence is tracked apart from the value, so an empty :path followed by ":path: /" still
  // counts as repeated.
  bool regular = false, hasMethod = false, hasScheme = false, hasPath = false, hasAuthority = false,
       hasProtocol = false;
  std::string host;
  for (const auto& field : fields) {
    const std::string& name = field.first;
    const std::string& value = field.second;
    if (!name.empty() && name[0] == ':') {
      if (regular) return Malformed(Format("pseudo-header %q after fields", name));
      if (Error e = CheckValue(name, value)) return e;
      auto take = [&](bool& seen, std::string& into) -> Error {
        if (seen) return Malformed(Format("repeated %q", name));
        seen = true;
        into = value;
        return {};
      };
      Error e;
      if (name == ":method") {
        e = take(hasMethod, head.method);
      } else if (name == ":scheme") {
        e = take(hasScheme, head.scheme);
      } else if (name == ":path") {
        e = take(hasPath, head.path);
      } else if (name == ":authority") {
        e = take(hasAuthority, head.authority);
      } else if (name == ":protocol") {
        if (!extendedConnect) return Malformed(":protocol without extended CONNECT");
        e = take(hasProtocol, head.protocol);
      } else {
        return Malformed(Format("pseudo-header %q", name));
      }
      if (e) return e;
      continue;
    }
    regular = true;
    if (Error e = CheckRegular(name, value)) return e;
    if (name == "host") {
      // Held back until the loop ends, since it can only be weighed against :authority once all
      // fields are read; it does not appear in the head's fields.
      host = value;
      continue;
    }
    head.fields.emplace_back(name, value);
  }
  if (!hasMethod || head.method.empty()) return Malformed("no :method");
  // A plain CONNECT names only a host and port, so it is settled here, before the checks that
  // demand :scheme and :path.
  if (head.method == "CONNECT" && !hasProtocol) {
    if (hasScheme || hasPath || !hasAuthority || head.authority.empty()) {
      return Malformed("CONNECT takes :authority alone");
    }
    return head;
  }
  if (hasProtocol && head.method != "CONNECT") return Malformed(":protocol without CONNECT");
  if (!hasScheme || head.scheme.empty() || !hasPath || head.path.empty()) {
    return Malformed("no :scheme or :path");
  }
  if (hasProtocol && (!hasAuthority || head.authority.empty())) {
    return Malformed("extended CONNECT without :authority");
  }
  // With no :authority, host "h" becomes the authority. With :authority "a", host "a" passes and
  // host "b" is refused.
  if (!hasAuthority) {
    head.authority = host;
  } else if (!host.empty() && host != head.authority) {
    return Malformed("host differs from :authority");
  }
  // Only these two schemes insist on an authority; a request with another scheme may leave it
  // empty.
  if ((head.scheme == "http" || head.scheme == "https") && head.authority.empty()) {
    return Malformed("no authority");
  }
  return head;
}

http2::Fields ResponseFields(int status, const http2::Fields& fields) {
  http2::Fields out;
  out.emplace_back(":status", std::to_string(status));
  AppendRegular(out, fields);
  return out;
}

Result<http2::ResponseHead> ParseResponseFields(const http2::Fields& fields) {
  http2::ResponseHead head;
  bool regular = false;
  for (const auto& [name, value] : fields) {
    if (!name.empty() && name[0] == ':') {
      // Status 0 means none seen yet. That works as a marker because an accepted status is between
      // 100 and 599.
      if (regular || name != ":status" || head.status != 0) {
        return Malformed(Format("pseudo-header %q", name));
      }
      // Checking for exactly three digits, the first from 1 to 5, keeps std::stoi from throwing.
      // "204" passes, "20" fails on length and "600" on its first digit.
      if (value.size() != 3 || value[0] < '1' || value[0] > '5' || value[1] < '0' ||
          value[1] > '9' || value[2] < '0' || value[2] > '9') {
        return Malformed(Format("status %q", value));
      }
      head.status = std::stoi(value);
      // Switching protocols has no place in HTTP/3.
      if (head.status == 101) return Malformed("status 101");
      continue;
    }
    regular = true;
    if (Error e = CheckRegular(name, value)) return e;
    head.fields.emplace_back(name, value);
  }
  if (head.status == 0) return Malformed("no :status");
  return head;
}

Error CheckTrailerFields(const http2::Fields& fields) {
  for (const auto& [name, value] : fields) {
    // CheckRegular would refuse the colon too; testing here first gives an error that mentions
    // trailers.
    if (!name.empty() && name[0] == ':')
      return Malformed(Format("pseudo-header %q in trailers", name));
    if (Error e = CheckRegular(name, value)) return e;
  }
  return {};
}

}  // namespace torvane::transport::http3
