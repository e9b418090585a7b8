// The Sudoku multiplexer (frames on the wire, frame errors, resets, the 4 MiB hold, the
// conformance suite) and UDP over the stream.
#include "core/transport/sudoku/mux.h"

#include <gtest/gtest.h>

#include <future>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/transport/sudoku/bytes.h"
#include "core/transport/sudoku/mem_conn_test_util.h"
#include "core/transport/sudoku/protocol.h"
#include "core/transport/sudoku/uot.h"
#include "testing/conn.h"
#include "testing/wait.h"

namespace torvane::transport::sudoku {
namespace {

// One mux frame as the tests see it: a 9-byte header (type in byte 0, stream id in bytes 1 to 4,
// payload length in bytes 5 to 8), then the payload. The types used below are 1 open, 2 data, 3
// close and 4 reset.
struct Frame {
  uint8_t type;
  uint32_t id;
  std::vector<uint8_t> payload;
};
// Uses EXPECT and not ASSERT because gtest's fatal assertions need a function that returns void.
// Each call consumes exactly one frame, so a test has to read the frames in the order the peer
// sends them.
Frame ReadFrame(net::Conn& c) {
  uint8_t h[9];
  EXPECT_FALSE(net::ReadFull(c, h).err);
  Frame f{h[0], GetU32(h + 1), std::vector<uint8_t>(GetU32(h + 5))};
  if (!f.payload.empty()) EXPECT_FALSE(net::ReadFull(c, f.payload).err);
  return f;
}
// A nonzero len_override replaces the announced length while the payload stays as given, which
// lets a test announce bytes it does not send. Zero means the real payload size.
void WriteFrame(net::Conn& c, uint8_t type, uint32_t id, std::span<const uint8_t> payload,
                uint32_t len_override = 0) {
  uint8_t h[9] = {type};
  PutU32(h + 1, id);
  PutU32(h + 5, len_override ? len_override : static_cast<uint32_t>(payload.size()));
  WriteFull(c, h);
  if (!payload.empty()) WriteFull(c, payload);
}

TEST(SudokuMux, ClientFramesOnTheWire) {
  auto [a, b] = testing::TcpPair();
  auto client = MultiplexClient::Start(a);
  ASSERT_TRUE(client.ok());
  // The start message is a bare KIP header: the magic, type 17 (kKIPStartMux) and a two-byte
  // length of zero. Mux frames follow directly after it.
  uint8_t start[6];
  ASSERT_FALSE(net::ReadFull(*b, start).err);
  EXPECT_EQ(std::vector<uint8_t>(start, start + 6),
            (std::vector<uint8_t>{'k', 'i', 'p', 17, 0, 0}));
  std::vector<net::ConnPtr> streams;
  // Stream ids count up from 1, so stream n is streams[n - 1] in the checks below.
  for (uint32_t want = 1; want <= 3; want++) {
    auto s = (*client)->Dial(Background(), "example.com:443");
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
    Frame f = ReadFrame(*b);
    EXPECT_EQ(f.type, 1);
    EXPECT_EQ(f.id, want);
    EXPECT_EQ(f.payload, *EncodeAddress("example.com:443"));
  }
  std::vector<uint8_t> big(300000, 0x42);
  // The write runs on its own thread because 300000 bytes may not fit in the socket buffers; it
  // could block until the loop below reads the frames.
  auto w = std::async(std::launch::async, [&] { return streams[1]->Write(big); });
  // The client cuts data into frames of at most 131072 bytes: 2 * 131072 = 262144, which leaves
  // 37856 of the 300000.
  for (size_t want : {131072u, 131072u, 37856u}) {
    Frame f = ReadFrame(*b);
    EXPECT_EQ(f.type, 2);
    EXPECT_EQ(f.id, 2u);
    EXPECT_EQ(f.payload.size(), want);
  }
  EXPECT_EQ(w.get().n, big.size());
  streams[0]->Close();
  Frame c = ReadFrame(*b);
  EXPECT_EQ(c.type, 3);
  EXPECT_EQ(c.id, 1u);

  // An open towards a client is answered with a reset and a close; the session goes on.
  WriteFrame(*b, 1, 9, {});
  // The reset and the close both have to be read here, in that order.
  Frame r = ReadFrame(*b);
  EXPECT_EQ(r.type, 4);
  EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "unexpected open");
  EXPECT_EQ(ReadFrame(*b).type, 3);
  // Data for an unknown stream is dropped; a reset names its reason, trimmed.
  WriteFrame(*b, 2, 77, std::vector<uint8_t>{1, 2});
  const std::string why = " \t refused by peer\r\n";
  WriteFrame(*b, 4, 3, {reinterpret_cast<const uint8_t*>(why.data()), why.size()});
  uint8_t x;
  EXPECT_EQ(streams[2]->Read({&x, 1}).err.Text(), "refused by peer");
  // A reset with no payload still gives the reader an error text, the plain "reset".
  WriteFrame(*b, 4, 2, {});
  EXPECT_EQ(streams[1]->Read({&x, 1}).err.Text(), "reset");
  EXPECT_FALSE((*client)->IsClosed());

  // 262145 announced bytes end the session; then dialing fails without writing.
  WriteFrame(*b, 2, 1, {}, 262145);
  // The client handles the frame on its own time, so the closed state is polled for and not
  // checked at once.
  ASSERT_TRUE(testing::Eventually([&] { return (*client)->IsClosed(); }));
  auto after = (*client)->Dial(Background(), "example.com:443");
  EXPECT_EQ(after.error().Text(), "multiplex session is closed");
}

TEST(SudokuMux, ServerChecksAndLimits) {
  auto [a, b] = testing::TcpPair();
  // Accept starts at the first mux frame: no start message is sent here, whereas MuxPair has to
  // read those six bytes off the connection before it calls Accept.
  auto server = MultiplexServer::Accept(b);
  ASSERT_TRUE(server.ok());
  auto target = *EncodeAddress("1.2.3.4:53");
  // Id 0 is refused with a reset and a close, and the session stays up: the open of stream 5 that
  // follows succeeds.
  WriteFrame(*a, 1, 0, target);
  Frame zero = ReadFrame(*a);
  EXPECT_EQ(zero.type, 4);
  EXPECT_EQ(zero.id, 0u);
  EXPECT_EQ(std::string(zero.payload.begin(), zero.payload.end()), "invalid stream id");
  EXPECT_EQ(ReadFrame(*a).type, 3);
  WriteFrame(*a, 1, 5, target);
  auto s5 = (*server)->AcceptTCP();
  ASSERT_TRUE(s5.ok());
  EXPECT_EQ(s5->target, "1.2.3.4:53");
  // The second open of id 5 is refused, but the first stream 5 is unharmed and carries the data
  // below.
  WriteFrame(*a, 1, 5, target);
  Frame dup = ReadFrame(*a);
  EXPECT_EQ(std::string(dup.payload.begin(), dup.payload.end()), "stream already exists");
  EXPECT_EQ(ReadFrame(*a).type, 3);
  // A full 262144-byte frame passes.
  WriteFrame(*a, 2, 5, std::vector<uint8_t>(262144, 1));
  std::vector<uint8_t> got(262144);
  ASSERT_FALSE(net::ReadFull(*s5->conn, got).err);
  // Stream 5 holds 4 MiB unread: stream 6's data waits behind it until 5 is read.
  WriteFrame(*a, 1, 6, target);
  auto s6 = (*server)->AcceptTCP();
  ASSERT_TRUE(s6.ok());
  // 16 * 262144 = 4194304 bytes, exactly 4 MiB, all for stream 5, which nobody reads yet.
  for (int i = 0; i < 16; i++) WriteFrame(*a, 2, 5, std::vector<uint8_t>(262144, 2));
  WriteFrame(*a, 2, 5, std::vector<uint8_t>(10, 3));  // one more than fits
  WriteFrame(*a, 2, 6, std::vector<uint8_t>{7});
  uint8_t b6;
  // The timeout is the proof that stream 6 is held up: its byte is already written, yet it does
  // not arrive within 300 ms.
  s6->conn->SetReadDeadline(Now() + std::chrono::milliseconds(300));
  EXPECT_TRUE(s6->conn->Read({&b6, 1}).err.Timeout());
  // Reads all 4194304 + 10 bytes, which also shows that the frame beyond the limit was delayed and
  // not dropped.
  std::vector<uint8_t> drain((4 << 20) + 10);
  ASSERT_FALSE(net::ReadFull(*s5->conn, drain).err);
  // The deadline set above has passed, so it must be cleared before the next read can wait for the
  // byte.
  s6->conn->SetReadDeadline(kNoDeadline);
  ASSERT_EQ(s6->conn->Read({&b6, 1}).n, 1u);
  EXPECT_EQ(b6, 7);
  // An unknown frame type ends the session and its streams.
  WriteFrame(*a, 9, 5, {});
  EXPECT_EQ(s5->conn->Read({&b6, 1}).err.Text(), "unknown mux frame type: 9");
}

// Builds a connected stream pair for the conformance suite. The accepting side runs on its own
// thread, since AcceptTCP waits for the open that Dial sends from this one. An empty pair reports
// a failed setup.
net::conntest::ConnPair MuxPair() {
  auto [a, b] = testing::TcpPair();
  if (!a || !b) return {};
  auto client = MultiplexClient::Start(a);
  auto accepted = std::async(std::launch::async, [b = b]() -> Result<MultiplexServer::Stream> {
    uint8_t start[6];
    if (auto r = net::ReadFull(*b, start); r.err) return r.err;
    auto server = MultiplexServer::Accept(b);
    if (!server.ok()) return server.error();
    return (*server)->AcceptTCP();
  });
  if (!client.ok()) return {};
  auto s = (*client)->Dial(Background(), "example.com:80");
  auto srv = accepted.get();
  if (!s.ok() || !srv.ok()) return {};
  // The streams keep their sessions: the client's through the suite's hold on it below.
  struct Held final : net::PassThroughWrapper {
    Held(net::ConnPtr c, std::shared_ptr<MultiplexClient> m)
        : PassThroughWrapper(std::move(c)), m(std::move(m)) {}
    // Closes the client session when the suite lets go of the stream, as the wrapper holds the
    // session itself.
    ~Held() override { m->Close(); }
    std::shared_ptr<MultiplexClient> m;
  };
  return {std::make_shared<Held>(*s, *client), srv->conn};
}

CONN_CONFORMANCE(SudokuMuxStream,
                 {.make = MuxPair, .half_close = false, .close_ends_blocked_write = false});

// The datagrams go into one byte buffer and are read back in order, first with ReadDatagram and
// then through UoTPacketConn.
TEST(SudokuUoT, FramesAndPacketConn) {
  MemConn m;
  ASSERT_FALSE(WriteDatagram(m, "1.2.3.4:53", {}));
  ASSERT_FALSE(WriteDatagram(m, "resolver.example:53", std::vector<uint8_t>{1}));
  ASSERT_FALSE(WriteDatagram(m, "[::1]:53", std::vector<uint8_t>(65535, 9)));
  ASSERT_FALSE(WriteDatagram(m, "5.6.7.8:9", std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(WriteDatagram(m, "5.6.7.8:9", std::vector<uint8_t>{4}));
  // The size is kept to show that a payload of 65536, one over the limit, is refused before any
  // byte goes out.
  const size_t before = m.written.size();
  EXPECT_EQ(WriteDatagram(m, "1.2.3.4:53", std::vector<uint8_t>(65536)).Text(),
            "payload too large: 65536");
  EXPECT_EQ(m.written.size(), before);
  EXPECT_EQ(m.written[0], 0);
  // 1 + 4 + 2 = 7 bytes of encoded address.
  EXPECT_EQ(m.written[1], 7);  // type, 4 bytes, port
  EXPECT_EQ(m.written[3], 0);  // an empty datagram

  auto in = std::make_shared<MemConn>();
  in->chunks.push_back(m.written);
  {
    // Reads from its own copy, so the bytes queued in the other connection stay whole for the
    // packet conn.
    MemConn copy;
    copy.chunks.push_back(m.written);
    auto d = ReadDatagram(copy);
    EXPECT_EQ(d->address, "1.2.3.4:53");
    EXPECT_TRUE(d->payload.empty());
    EXPECT_EQ(ReadDatagram(copy)->address, "resolver.example:53");
  }
  UoTPacketConn pc(in);
  std::vector<uint8_t> buf(65535);
  net::Addr from;
  auto r = pc.ReadFrom(buf, from);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(from.String(), "1.2.3.4:53");
  // The host-name source is skipped; the next datagram comes intact.
  r = pc.ReadFrom(buf, from);
  EXPECT_EQ(r.n, 65535u);
  EXPECT_EQ(from.String(), "[::1]:53");
  uint8_t small[2];
  // The 3-byte datagram does not fit in 2 bytes. It is consumed all the same, so the next read
  // returns the datagram holding 4.
  EXPECT_TRUE(pc.ReadFrom(small, from).err == errors::ShortBuffer);
  r = pc.ReadFrom(small, from);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(small[0], 4);
  EXPECT_EQ(pc.WriteTo(small, net::Addr()).err.Text(), "address is nil");
}

}  // namespace
}  // namespace torvane::transport::sudoku
