// DNS over HTTPS at the configured path (RFC 8484): GET with the message in "dns" (URL-safe
// base64 without padding) or POST with an "application/dns-message" body, answered through the
// core's DNS service.
#include "core/common/encoding/format.h"
#include "core/dns/resolver.h"
#include "core/dns/service.h"
#include "core/hub/route/routes.h"

namespace torvane::hub::route {

namespace {

// The longest message a 16-bit DNS length can describe; a POST body is cut to this size.
constexpr size_t kMaxDohBody = 65535;
constexpr size_t kMaxDohReply = 2048;

// Covers the URL-safe alphabet alone: '+', '/' and the padding '=' give -1, so the decoder refuses
// them.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

void PlainText(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace

// Collects six bits per character and emits a byte once eight are waiting. "_w" is 63 then 48, so
// acc is 63 * 64 + 48 = 4080; of its 12 bits the top eight give 0xff and the last four are dropped
// unchecked. Empty input decodes to an empty string.
Result<std::string> DecodeRawURLBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const int v = Sextet(in[i]);
    if (v < 0) return Errorf("illegal base64 data at input byte %d", i);
    // acc needs no masking: at most 12 bits are waiting at a time, and older ones shift out of the
    // unsigned value.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone trailing character carries less than a byte.
  if (in.size() % 4 == 1) return Errorf("illegal base64 data at input byte %d", in.size() - 1);
  return out;
}

void RegisterDoHRoute(httpserver::Router& r, const std::string& path) {
  r.Handle("*", path, [](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // Looked up on every request, so the route can stay registered while DNS is off and answers
    // 500 meanwhile.
    if (!dns::CurrentResolvers().Main) return PlainText(w, 500, "DNS section is disabled");
    std::string msg;
    if (req.method == "GET") {
      auto d = DecodeRawURLBase64(req.Query("dns"));
      if (!d.ok()) return PlainText(w, 500, d.error().Text());
      msg = std::move(*d);
    } else if (req.method == "POST") {
      if (req.header.Get("Content-Type") != "application/dns-message")
        return PlainText(w, 500, "invalid content-type");
      auto body = req.ReadBody(kMaxDohBody);
      if (!body.ok()) return PlainText(w, 500, body.error().Text());
      msg = std::move(body->data);
      if (msg.size() > kMaxDohBody) msg.resize(kMaxDohBody);
    } else {
      return PlainText(w, 405, "method not allowed");
    }
    // The deadline hangs on a background context, not on the request's, so the query has five
    // seconds whatever happens to the request.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto reply = dns::RelayDnsPacket(
        ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
        kMaxDohReply);
    cancel();
    if (!reply.ok()) return PlainText(w, 500, reply.error().Text());
    w.Header().Set("Content-Type", "application/dns-message");
    w.WriteHeader(200);
    (void)w.Write(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  });
}

}  // namespace torvane::hub::route
