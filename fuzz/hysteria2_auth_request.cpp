// The Hysteria2 service against fuzzed authentication requests, over a real loopback QUIC
// connection. Byte 0 picks the form: odd, the rest is written as one request stream as it
// stands (frames, QPACK, bodies); even, the rest is split at '\n' into a selector, the
// "Hysteria-Auth", "Hysteria-CC-RX" and "Hysteria-Padding" values and one extra field name and
// value, which are encoded into a HEADERS frame. For the built form the answer must be 233
// exactly when the request is a POST to "hysteria" "/auth" whose first "Hysteria-Auth" is the
// password, the answer names our receive rate, and the first authentication of a connection
// installs BBR exactly when the client's rate reads as none.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/http3/frames.h"
#include "core/transport/http3/qpack.h"
#include "core/transport/hysteria2/server.h"
#include "fuzz_quic.h"

using namespace torvane;
namespace quic = transport::quic;
namespace http3 = transport::http3;
namespace hy2 = transport::hysteria2;
using hy2::Bytes;
using hy2::ByteView;

namespace {

constexpr std::string_view kPassword = "fuzz-password";
constexpr uint64_t kReceiveBPS = 12345;

std::atomic<int> bbr_installs{0};
// Held for the process's life (and reachable, for the leak checker).
hy2::Service* service = nullptr;

net::Addr ServiceAddr() {
  static net::Addr addr = [] {
    hy2::ServerConfig c;
    c.TLS = fuzzing::QuicServerTls("h3");
    c.ReceiveBPS = kReceiveBPS;
    c.Authenticate = [](std::string_view password) -> std::optional<std::string> {
      if (password == kPassword) return std::string("fuzzer");
      return std::nullopt;
    };
    c.InstallBBR = [](quic::Connection&) { bbr_installs.fetch_add(1); };
    service = new hy2::Service(std::move(c));
    auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
    net::Addr a = pc->LocalAddr();
    if (service->Start(pc)) __builtin_trap();
    return a;
  }();
  return addr;
}

std::vector<std::string_view> Split(std::string_view in, size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  out.push_back(in);
  out.resize(parts);
  return out;
}

// Values any HTTP/3 stack passes through untouched.
bool Plain(std::string_view v) {
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

std::string Lower(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

// The status and fields of the answer's HEADERS frame, or status 0.
int ReadAnswer(const quic::StreamPtr& s, http3::Fields& fields) {
  Bytes in;
  uint8_t buf[4096];
  for (int i = 0; i < 256 && in.size() < 256 * 1024; ++i) {
    auto r = s->Read(buf);
    in.insert(in.end(), buf, buf + r.n);
    if (r.err) break;
  }
  http3::FrameHeader h;
  ByteView rest(in);
  while (http3::ParseFrameHeader(rest, h) == http3::Parse::kOk &&
         rest.size() - h.headerLength >= h.length) {
    ByteView payload = rest.subspan(h.headerLength, h.length);
    if (h.type == http3::kFrameHeaders) {
      http3::QpackDecoder dec;
      auto f = dec.Decode(s->StreamID(), payload);
      if (!f.ok()) return 0;
      fields = *f;
      std::string status = http2::FieldValue(fields, ":status");
      return status.empty() ? 0 : std::atoi(status.c_str());
    }
    rest = rest.subspan(h.headerLength + h.length);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const net::Addr addr = ServiceAddr();
  static quic::ConnectionPtr conn;
  // Whether a raw input went over the connection, which may have authenticated it unseen.
  static bool raw_used = false;
  if (!conn || conn->Err()) {
    auto c = fuzzing::QuicDial(addr, "h3");
    if (!c.ok()) return 0;
    conn = *c;
    raw_used = false;
  }
  auto s = conn->OpenStream();
  if (!s.ok()) {
    conn.reset();
    return 0;
  }
  (*s)->SetDeadline(After(std::chrono::seconds(5)));
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] % 2 == 1) {
    raw_used = true;
    (*s)->Write(std::span<const uint8_t>(data + 1, size - 1));
    (*s)->CloseWrite();
    http3::Fields ignored;
    if (ReadAnswer(*s, ignored) == hy2::kStatusAuthOK) conn.reset();
    return 0;
  }

  auto parts = Split(input, 6);
  const uint8_t sel = parts[0].empty() ? 0 : static_cast<uint8_t>(parts[0][0]);
  const std::string method = sel & 1 ? "GET" : "POST";
  const std::string path = sel & 2 ? "/auth/" : std::string(hy2::kAuthPath);
  const std::string authority = sel & 4 ? "hysteria.invalid" : std::string(hy2::kAuthAuthority);
  const std::string_view auth = sel & 8 ? kPassword : parts[1];
  http3::Fields fields = {
      {":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
  if (!(sel & 16)) fields.emplace_back(std::string(hy2::kHeaderAuth), std::string(auth));
  if (sel & 32) fields.emplace_back(std::string(hy2::kHeaderAuth), std::string(kPassword));
  fields.emplace_back(std::string(hy2::kHeaderCCRX), std::string(parts[2]));
  fields.emplace_back(std::string(hy2::kHeaderPadding), std::string(parts[3]));
  const std::string extra = Lower(parts[4]);
  if (!extra.empty()) fields.emplace_back("x-" + extra, std::string(parts[5]));

  http3::QpackEncoder enc;
  auto section = enc.Encode((*s)->StreamID(), fields);
  if (!section.ok()) return 0;
  Bytes stream;
  http3::AppendFrame(stream, http3::kFrameHeaders, *section);
  const int before = bbr_installs.load();
  (*s)->Write(stream);
  (*s)->CloseWrite();
  http3::Fields answer;
  const int status = ReadAnswer(*s, answer);
  if (status == 0) return 0;  // reset or torn down: nothing to judge

  const bool right_request =
      method == "POST" && path == hy2::kAuthPath && authority == hy2::kAuthAuthority;
  const std::string sent_auth = http2::FieldValue(fields, hy2::kHeaderAuth);
  const bool should = right_request && sent_auth == kPassword;
  const bool plain = Plain(auth) && Plain(parts[2]) && Plain(parts[3]) && Plain(parts[5]);
  if (status == hy2::kStatusAuthOK && !should) __builtin_trap();
  if (status != hy2::kStatusAuthOK && should && plain) __builtin_trap();
  if (status != hy2::kStatusAuthOK) {
    if (status != 404 && plain) __builtin_trap();  // no masquerade: everything else is 404
    return 0;
  }
  if (http2::FieldValue(answer, hy2::kHeaderCCRX) != std::to_string(kReceiveBPS)) __builtin_trap();
  if (http2::FieldValue(answer, hy2::kHeaderUDP) != "true") __builtin_trap();
  const uint64_t rate = hy2::ParseRate(parts[2]);
  if (rate != 0) {
    // A rate reads only from plain decimal digits.
    for (char c : parts[2])
      if (c < '0' || c > '9') __builtin_trap();
  }
  if (!raw_used) {
    // The first authentication of a connection installs the controller before it answers.
    const bool bbr = bbr_installs.load() != before;
    if (bbr != (rate == 0)) __builtin_trap();
  }
  // Later inputs start unauthenticated again.
  conn->CloseWithError(0, "");
  conn.reset();
  return 0;
}
