// The gRPC side of the servers' HTTP front: python3-grpcio's client against the front, our VMess,
// Trojan and VLESS adapters with network: grpc against our servers, and hostile HTTP/2 clients.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/http2/session.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/httpfront/echo_front_test.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/local/local.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/vless/vless.h"
#include "core/listener/vmess/vmess.h"
#include "core/transport/gun/gun.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/tasks_at_exit.h"

namespace torvane::listener::httpfront::grpc_front_test {
namespace {

using echo_front_test::Serving;
using echo_front_test::WithLeaf;

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;

// Checks which protocols a front offers for its routes, then carries gRPC streams through it from
// a foreign client, from the project's own adapters and beside misbehaving peers. EchoFront
// returns the carried bytes directly where the front alone is under test. The adapter test instead
// puts whole servers before one DirectTunnel and reads the users from its records, whose positions
// depend on the order in which the clients run. The hostile-client test changes timeouts that are
// not tied to a single front, so it has to put them back however it ends.
constexpr const char* kUUID = "5a1b0c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

// Has to be the PKI that issued the shared leaf, since the Python client verifies EchoFront's
// certificate against this CA.
const tls::testpki::PKI& Pki() { return tls::testpki::SharedPki(); }
using echo_front_test::EchoFront;
using echo_front_test::ExpectEcho;
using echo_front_test::Leaf;
using torvane::testing::Target;

TEST(GrpcFront, ProtocolsOffered) {
  // The stream handlers are null because no stream is carried here; only the offered names are
  // read.
  auto both = Front::New("/ws", nullptr, "svc");
  auto grpc = Front::New("", nullptr, "svc");
  auto ws = Front::New("/ws", nullptr);
  ASSERT_TRUE(both.ok() && grpc.ok() && ws.ok());
  // The vectors are compared in order, so the preference counts as well as the names. With a gRPC
  // service h2 leads; with only a WebSocket path http/1.1 leads and h2 is still offered; with gRPC
  // alone http/1.1 is absent.
  EXPECT_EQ((*both)->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ((*grpc)->NextProtos(), (std::vector<std::string>{"h2"}));
  EXPECT_EQ((*ws)->NextProtos(), (std::vector<std::string>{"http/1.1", "h2"}));
  // A front with neither a WebSocket path nor a gRPC service has nothing to route, and New has to
  // refuse it.
  EXPECT_FALSE(Front::New("", nullptr).ok());
}

// python3-grpcio's client: a bidirectional stream of raw protobuf messages, an empty one among
// them, to the front over TLS (ALPN h2) and in the clear (prior knowledge); it prints OK when the
// echo matched.
constexpr const char* kGrpcClient = R"PY(
import sys, grpc
port, path, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7f; n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n: return bytes(out)
def hunk(data): return b"\x0a" + varint(len(data)) + data
def parse(msg):
    assert msg[0] == 0x0a
    n, shift, i = 0, 0, 1
    while True:
        b = msg[i]; i += 1
        n |= (b & 0x7f) << shift; shift += 7
        if not b & 0x80: break
    assert len(msg) - i == n
    return msg[i:]
if ca == "-":
    ch = grpc.insecure_channel("127.0.0.1:%d" % port)
else:
    ch = grpc.secure_channel("localhost:%d" % port,
                             grpc.ssl_channel_credentials(open(ca, "rb").read()))
msgs = [b"hello", b"", bytes(range(256)) * 40, b"x" * 300, b"y" * 100000]
got = bytearray()
for r in ch.stream_stream(path)(iter([hunk(m) for m in msgs]), timeout=20):
    got += parse(r)
print("OK" if bytes(got) == b"".join(msgs) else "MISMATCH %d" % len(got))
)PY";

TEST(GrpcFront, FromPythonGrpc) {
  // Asks the same interpreter that runs the script below. A missing python3 gives a nonzero status
  // too, so that also skips the test.
  if (std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") != 0)
    TORVANE_SKIP_WITHOUT_PEER() << "python3-grpcio is not installed";
  torvane::testing::TempDir dir;
  const std::string script = dir.Write("client.py", kGrpcClient);
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  struct Case {
    bool tls;
    std::string service, path;
    std::string ws;
  };
  // A plain service name is reached at /name/Tun, while one that starts with a slash is itself the
  // whole path. The last two cases add a WebSocket route, to show that the gRPC path is still
  // found beside it.
  const std::vector<Case> cases = {{false, "GunService", "/GunService/Tun", ""},
                                   {true, "GunService", "/GunService/Tun", ""},
                                   {false, "/custom/path", "/custom/path", "/ws"},
                                   {true, "/custom/path", "/custom/path", "/ws"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "tls " : "h2c ") + c.path);
    // Each case has its own front, closed by its destructor at the end of the iteration.
    EchoFront front(c.tls, c.ws, c.service);
    // A dash in place of the CA file makes the script open an insecure channel. Standard error is
    // merged into the output, so a Python traceback shows up in the failed comparison.
    auto r =
        torvane::testing::Run("/usr/bin/python3 " + script + " " + std::to_string(front.Port()) +
                              " " + c.path + " " + (c.tls ? ca : "-") + " 2>&1");
    // The script prints OK only if the joined echo equals all 110545 bytes sent: 5 + 0 + 10240 +
    // 300 + 100000.
    EXPECT_EQ(r.out, "OK\n");
  }
}

// Our adapters with network: grpc to our servers with grpc-service-name: VMess in the clear and
// over TLS, Trojan and VLESS over TLS; a server with both ws-path and grpc-service-name still
// serves WebSocket.
TEST(GrpcFront, OurClientsToOurServers) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // Both VMess servers get the same user and routes and differ only in TLS, so the loop below can
  // switch between them by port.
  auto vmess_server = [&](bool tls) {
    auto s = Serving<config::VmessServer>({{"aead-user", kUUID, 0}}, "/ws", "vm");
    return vmess::New(tls ? WithLeaf(s) : s, tunnel);
  };
  auto vm_plain = vmess_server(false), vm_tls = vmess_server(true);
  ASSERT_TRUE(vm_plain.ok()) << vm_plain.error().Text();
  ASSERT_TRUE(vm_tls.ok()) << vm_tls.error().Text();
  auto tj = trojan::New(
      WithLeaf(Serving<config::TrojanServer>({{"alice", "alice-pass"}}, "", "/tj/custom")), tunnel);
  ASSERT_TRUE(tj.ok()) << tj.error().Text();
  auto vl = vless::New(
      WithLeaf(Serving<config::VlessServer>({{"vless-user", kUUID, ""}}, "", "vl")), tunnel);
  ASSERT_TRUE(vl.ok()) << vl.error().Text();
  auto port = [](const auto& l) { return l->AddrList().front().AddrPort().Port(); };
  auto grpc_opts = [](std::string name) {
    return *yaml::Parse("{grpc-service-name: '" + name + "'}");
  };

  // An ASSERT in here leaves only this lambda, not the test. A stream lost that way is noticed
  // again by the record count at the end.
  auto run = [&](outbound::ProxyAdapterPtr client, int streams) {
    std::vector<constant::ConnPtr> open;
    for (int i = 0; i < streams; ++i) {
      auto conn = client->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      open.push_back(*conn);
    }
    // The echoes start once all streams are open, so each one runs while the client's other
    // streams exist. The streams are closed before their client.
    for (auto& c : open) ExpectEcho(*c);
    for (auto& c : open) c->Close();
    EXPECT_FALSE(client->Close());
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "vmess over TLS" : "vmess in the clear");
    auto o =
        torvane::testing::LoopbackVmess("vmess-grpc", port(tls ? *vm_tls : *vm_plain), kUUID, tls);
    o.Network = "grpc";
    o.GrpcOpts = grpc_opts("vm");
    auto client = outbound::NewVmess(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    run(*client, 3);
  }
  {
    SCOPED_TRACE("trojan");
    auto o = torvane::testing::LoopbackTrojan("trojan-grpc", port(*tj), "alice-pass");
    o.Network = "grpc";
    o.GrpcOpts = grpc_opts("/tj/custom");
    auto client = outbound::NewTrojan(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    run(*client, 2);
  }
  {
    SCOPED_TRACE("vless");
    auto o = torvane::testing::LoopbackVless("vless-grpc", port(*vl), kUUID, true);
    o.Network = "grpc";
    o.GrpcOpts = grpc_opts("vl");
    auto client = outbound::NewVless(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    run(*client, 2);
  }
  {
    SCOPED_TRACE("vmess over ws beside grpc");
    // Uses the same TLS listener that served gRPC above, so one port has to tell the two carriers
    // apart.
    auto o = torvane::testing::LoopbackVmess("vmess-ws", port(*vm_tls), kUUID, true);
    o.Network = "ws";
    o.WSOpts.Path = "/ws";
    auto client = outbound::NewVmess(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    run(*client, 1);
  }
  // The VMess loop opens 2 x 3 streams, Trojan 2, VLESS 2 and WebSocket 1, which makes 11.
  auto records = tunnel->WaitRecords(11);
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records.front().InUser, "aead-user");
  // Records 0 to 5 are VMess over gRPC, 6 and 7 Trojan, 8 and 9 VLESS, and 10 the WebSocket
  // stream. The indexes below have to change with the stream counts passed to run.
  EXPECT_EQ(records[6].InUser, "alice");
  EXPECT_EQ(records[8].InUser, "vless-user");
  for (auto* l : {&*vm_plain, &*vm_tls}) EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE((*tj)->Close());
  EXPECT_FALSE((*vl)->Close());
}

// Thousands of HTTP/2 clients that send the preface and then nothing, and clients that send
// garbage or oversized headers: calls of a well-behaved client go on, and the idle connections
// are closed once idle for the front's limit.
TEST(GrpcFront, HostileHttp2Clients) {
  // Both limits are shortened before the front exists, so that the wait for the idle clients stays
  // short.
  SetH2IdleTimeout(std::chrono::seconds(2));
  local::SetInboundHandshakeTimeout(std::chrono::seconds(2));
  // A destructor restores the limits even when an ASSERT returns early. It is declared before the
  // front, so the front is closed first and the defaults come back afterwards.
  struct Restore {
    ~Restore() {
      SetH2IdleTimeout(kH2IdleTimeout);
      local::SetInboundHandshakeTimeout(local::kInboundHandshakeTimeout);
    }
  } restore;
  EchoFront front(false, "", "GunService");
  const std::string preface(http2::kClientPreface);
  // An empty SETTINGS frame: length 0, type 4, no flags, stream 0. It completes the client's side
  // of the HTTP/2 opening.
  const std::vector<uint8_t> settings = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  std::vector<net::ConnPtr> idle;
  // Half of the 2000 clients finish the opening and fall silent; the other half stop after 10 of
  // the preface's 24 bytes.
  for (int i = 0; i < 2000; ++i) {
    auto c = torvane::testing::Connect(front.Port());
    ASSERT_TRUE(c) << i;
    if (i % 2 == 0) {
      c->Write(Bytes(preface));
      c->Write(settings);
    } else {
      c->Write(Bytes(preface.substr(0, 10)));  // a cut preface
    }
    // Holding the connections keeps the client side open, so a close seen later comes from the
    // server.
    idle.push_back(std::move(c));
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> after_preface;
  };
  std::vector<uint8_t> huge_headers = {0, 0x40, 0x00, 1, 0x05, 0, 0, 0, 1};  // 16 KiB block
  // Adds as many bytes as the frame header announces, 0x4000 = 16384, which is also HTTP/2's
  // default frame size limit. The frame's length is therefore valid and only its content is bad.
  huge_headers.resize(huge_headers.size() + 0x4000, 0x40);
  const std::vector<Case> cases = {
      {"garbage frames", std::vector<uint8_t>(64, 0xFF)},
      {"data on an unopened stream", {0, 0, 4, 0, 0, 0, 0, 0, 7, 'a', 'b', 'c', 'd'}},
      {"a header block of nonsense", huge_headers},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = torvane::testing::Connect(front.Port());
    // A correct opening comes first, so the bad bytes are read as frames and not as a broken
    // preface.
    c->Write(Bytes(preface));
    c->Write(settings);
    c->Write(tc.after_preface);
    // The server answers with GOAWAY or a reset and ends the connection.
    c->SetReadDeadline(After(std::chrono::seconds(10)));
    Error err;
    // Whatever the server still sends is read and dropped until an error ends the loop. An end of
    // stream or a reset passes; a timeout means that the server kept the connection for the full
    // 10 seconds.
    while (!err) {
      uint8_t b[512];
      err = c->Read(b).err;
    }
    EXPECT_FALSE(err.Timeout()) << "the connection stayed open";
    c->Close();
  }
  // A real call still works beside them.
  transport::gun::Config cfg;
  // Only the host is set, so the call goes to the transport's default service, which has to match
  // the front's GunService.
  cfg.Host = "127.0.0.1";
  auto t = transport::gun::Transport::New(
      [&](const ContextPtr& ctx, std::string_view, std::string_view) {
        // The address the transport passes in is ignored; each connection goes to the front's
        // port.
        return net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(front.Port()));
      },
      nullptr, cfg);
  auto call = *t->Dial();
  ExpectEcho(*call);
  call->Close();
  t->Close();
  // Every idle one is closed by the server.
  for (auto& c : idle) {
    c->SetReadDeadline(After(std::chrono::seconds(20)));
    Error err;
    while (!err) {
      uint8_t b[256];
      err = c->Read(b).err;
    }
    // An ASSERT, so the first client left open ends the test instead of costing up to 20 seconds
    // for each of the others.
    ASSERT_FALSE(err.Timeout()) << "an idle client was not closed";
    c->Close();
  }
}

}  // namespace
}  // namespace torvane::listener::httpfront::grpc_front_test
