#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/common/net/write_size.h"
#include "core/transport/vmess/memory_conn_test.h"
#include "core/transport/vmess/vmess_body.h"
#include "core/transport/vmess/vmess_client.h"
#include "core/transport/vmess/vmess_crypto.h"

namespace torvane::transport::vmess::vmess_test {
namespace {

using testing::MemoryConn;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

TEST(VmessCrypto, ShakeStreamMatchesOneLongSqueeze) {
  // SHAKE128 of the bytes 0..15, drawn past the first and second blocks.
  std::vector<uint8_t> seed(16);
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<uint8_t>(i);
  ShakeStream s(seed);
  std::vector<uint16_t> got;
  for (int i = 0; i < 300; ++i) got.push_back(s.NextUint16());
  EXPECT_EQ(got[0], 38984);
  EXPECT_EQ(got[1], 6470);
  EXPECT_EQ(got[127], 4985);
  EXPECT_EQ(got[128], 24928);
  EXPECT_EQ(got[129], 58989);
  EXPECT_EQ(got[299], 16305);
}

TEST(VmessCrypto, Checksums) {
  EXPECT_EQ(Crc32(AsBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Fnv1a32(AsBytes("")), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32(AsBytes("a")), 0xe40c292cu);
}

TEST(VmessClient, SecurityNames) {
  struct Case {
    std::string name;
    bool ok;
    Security want;
  };
  for (const Case& c : std::vector<Case>{{"AUTO", true, AutoSecurity()},
                                         {"none", true, Security::None},
                                         {"zero", true, Security::Zero},
                                         {"aes-128-cfb", true, Security::Legacy},
                                         {"Aes-128-GCM", true, Security::Aes128Gcm},
                                         {"chacha20-poly1305", true, Security::Chacha20Poly1305},
                                         {"rc4", false, {}},
                                         {"", false, {}}}) {
    SCOPED_TRACE(c.name);
    auto s = ParseSecurity(c.name);
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*s, c.want);
    } else {
      EXPECT_EQ(s.error().Text(), "vmess: unsupported security type: " + c.name);
      EXPECT_TRUE(Is(s.error(), ErrUnsupportedSecurity));
    }
  }
}

struct BodyCase {
  const char* name;
  Security security;
  uint8_t options;
};

const BodyCase kBodies[] = {
    {"gcm", Security::Aes128Gcm, kOptionChunkStream},
    {"gcm masked", Security::Aes128Gcm, kOptionChunkStream | kOptionChunkMasking},
    {"gcm padded", Security::Aes128Gcm,
     kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding},
    {"gcm authenticated length", Security::Aes128Gcm,
     kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding | kOptionAuthenticatedLength},
    {"chacha masked", Security::Chacha20Poly1305, kOptionChunkStream | kOptionChunkMasking},
    {"chacha authenticated length", Security::Chacha20Poly1305,
     kOptionChunkStream | kOptionChunkMasking | kOptionAuthenticatedLength},
    {"none masked padded", Security::None,
     kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding},
    {"legacy", Security::Legacy, kOptionChunkStream},
    {"unchunked", Security::None, 0},
};

BodyKeys Keys();

// The legacy security's bodies travel inside an AES-128-CFB stream the source undoes.
void ForSecurity(Source& src, Security s) {
  if (s == Security::Legacy) src.SetCfb(std::make_unique<CfbStream>(Keys().key, Keys().iv, true));
}

BodyKeys Keys() {
  BodyKeys k;
  for (int i = 0; i < 16; ++i) {
    k.key[i] = static_cast<uint8_t>(i * 3);
    k.iv[i] = static_cast<uint8_t>(100 + i);
  }
  return k;
}

// What a reader makes of the writer's chunks: every payload in order, then the end.
TEST(VmessBody, RoundTripEverySecurity) {
  for (const BodyCase& c : kBodies) {
    SCOPED_TRACE(c.name);
    BodyWriter w(c.security, c.options, Keys());
    std::vector<uint8_t> wire;
    std::vector<std::vector<uint8_t>> sent = {Pattern(1, 1), Pattern(1000, 2),
                                              Pattern(BodyWriter::kMaxPayload, 3)};
    for (auto& p : sent) ASSERT_FALSE(w.Append(p, wire));
    if (w.Chunked()) ASSERT_FALSE(w.Append({}, wire));
    MemoryConn conn(wire);
    Source src(conn);
    ForSecurity(src, c.security);
    BodyReader r(c.security, c.options, Keys());
    std::vector<uint8_t> got, want;
    for (auto& p : sent) want.insert(want.end(), p.begin(), p.end());
    for (;;) {
      auto chunk = r.Next(src);
      if (!chunk.ok()) {
        EXPECT_EQ(chunk.error(), errors::EOF_) << chunk.error().Text();
        break;
      }
      got.insert(got.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(got, want);
  }
}

// A layer below that keeps its writes and may name the write size that suits it.
class HintedConn final : public net::ConnWrapper, public net::WriteSizeHint {
 public:
  HintedConn(std::shared_ptr<MemoryConn> mem, size_t hint)
      : ConnWrapper(mem), mem_(std::move(mem)), hint_(hint) {}
  net::IoResult Write(std::span<const uint8_t> p) override {
    writes.push_back(p.size());
    return mem_->Write(p);
  }
  size_t PreferredWriteSize() const override { return hint_; }
  std::vector<size_t> writes;

 private:
  std::shared_ptr<MemoryConn> mem_;
  size_t hint_;
};

// A relay that writes what the stream prefers sends one write below that fits what the layer
// below prefers (one full-sized segment where it names nothing), whatever the chunks' padding.
TEST(VmessBody, APreferredWriteFitsOneWriteBelow) {
  for (const BodyCase& c : kBodies) {
    for (size_t below : {size_t{0}, size_t{65072}, size_t{40000}, size_t{16500}}) {
      SCOPED_TRACE(std::string(c.name) + " below " + std::to_string(below));
      auto mem = std::make_shared<MemoryConn>();
      auto hinted = std::make_shared<HintedConn>(mem, below);
      BodyConn conn(hinted, std::make_unique<Source>(*hinted),
                    BodyWriter(c.security, c.options, Keys()),
                    BodyReader(c.security, c.options, Keys()), {}, false);
      const size_t room = below ? below : net::kSegmentBatch;
      const size_t n = conn.PreferredWriteSize();
      ASSERT_GT(n, 0u);
      if (c.options & kOptionChunkStream) EXPECT_GT(n, room - 4 * 100);
      // Each round draws other padding lengths.
      for (int round = 0; round < 8; ++round) {
        hinted->writes.clear();
        ASSERT_EQ(conn.Write(Pattern(n, static_cast<uint8_t>(round))).n, n);
        ASSERT_EQ(hinted->writes.size(), 1u);
        EXPECT_LE(hinted->writes[0], room);
      }
    }
  }
}

// Reads of a stream hand out every payload in order, whatever their size and however the bytes
// arrive below. A read that has room for whole chunks only ends on a chunk's end: a sealed chunk
// that does not fit into the rest of it is opened by the next read, straight into its buffer,
// not opened in place and handed out in two pieces.
TEST(VmessBody, ReadsEndOnChunksThatDoNotFit) {
  const std::vector<size_t> payloads = {16384, 16384, 16384, 15936, 16384, 16384, 1000, 5};
  for (const BodyCase& c : kBodies) {
    if (!(c.options & kOptionChunkStream)) continue;
    for (size_t piece : {size_t{7}, size_t{1} << 20}) {
      for (size_t room : {size_t{65536}, size_t{20000}, size_t{4096}}) {
        SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece) + " room " +
                     std::to_string(room));
        BodyWriter w(c.security, c.options, Keys());
        std::vector<uint8_t> wire, want;
        std::vector<size_t> ends;  // where each payload ends in the stream
        for (size_t i = 0; i < payloads.size(); ++i) {
          const auto p = Pattern(payloads[i], static_cast<uint8_t>(i));
          ASSERT_FALSE(w.Append(p, wire));
          want.insert(want.end(), p.begin(), p.end());
          ends.push_back(want.size());
        }
        ASSERT_FALSE(w.Append({}, wire));
        auto mem = std::make_shared<MemoryConn>(wire);
        mem->SetPiece(piece);
        auto src = std::make_unique<Source>(*mem);
        ForSecurity(*src, c.security);
        BodyConn conn(mem, std::move(src), BodyWriter(c.security, c.options, Keys()),
                      BodyReader(c.security, c.options, Keys()), {}, false);
        std::vector<uint8_t> got, buf(room);
        for (;;) {
          auto r = conn.Read(buf);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
          if (r.err) {
            EXPECT_EQ(r.err, errors::EOF_) << r.err.Text();
            break;
          }
          ASSERT_GT(r.n, 0u);
          const bool sealed = c.security != Security::None && c.security != Security::Legacy;
          if (sealed && room >= BodyWriter::kMaxPayload) {
            EXPECT_NE(std::find(ends.begin(), ends.end(), got.size()), ends.end())
                << "a read ended inside a chunk at " << got.size();
          }
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

// A read deadline that strikes anywhere inside a chunk loses nothing: the next call goes on.
TEST(VmessBody, DeadlineInsideAChunkResumes) {
  const uint8_t options = kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding;
  BodyWriter w(Security::Chacha20Poly1305, options, Keys());
  std::vector<uint8_t> wire;
  const auto first = Pattern(100, 1), second = Pattern(50, 2);
  ASSERT_FALSE(w.Append(first, wire));
  ASSERT_FALSE(w.Append(second, wire));
  for (size_t at = 1; at < wire.size(); ++at) {
    SCOPED_TRACE(at);
    MemoryConn conn(wire);
    conn.StallAt(at);
    Source src(conn);
    BodyReader r(Security::Chacha20Poly1305, options, Keys());
    std::vector<uint8_t> got;
    int timeouts = 0;
    while (got.size() < first.size() + second.size()) {
      auto chunk = r.Next(src);
      if (!chunk.ok()) {
        ASSERT_TRUE(Is(chunk.error(), errors::Timeout)) << chunk.error().Text();
        ASSERT_EQ(++timeouts, 1);
        continue;
      }
      got.insert(got.end(), chunk->begin(), chunk->end());
    }
    auto want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
  }
}

// A changed byte or a cut stream is an error, never altered data.
TEST(VmessBody, TamperedAndCutStreams) {
  for (const BodyCase& c : kBodies) {
    if (!(c.options & kOptionChunkStream)) continue;
    SCOPED_TRACE(c.name);
    BodyWriter w(c.security, c.options, Keys());
    std::vector<uint8_t> wire;
    const auto payload = Pattern(300, 9);
    ASSERT_FALSE(w.Append(payload, wire));
    for (size_t cut : {size_t(1), wire.size() / 2, wire.size() - 1}) {
      MemoryConn conn(std::vector<uint8_t>(wire.begin(), wire.begin() + cut));
      Source src(conn);
      ForSecurity(src, c.security);
      BodyReader r(c.security, c.options, Keys());
      auto chunk = r.Next(src);
      ASSERT_FALSE(chunk.ok());
      EXPECT_TRUE(chunk.error() == errors::UnexpectedEOF || chunk.error() == ErrInvalidChunk)
          << chunk.error().Text();
    }
    if (c.security == Security::None) continue;  // nothing authenticates the payload
    // (Padding is not authenticated: the changed bytes lie in the size and the sealed payload.)
    for (size_t at : {size_t(0), size_t(5), size_t(40)}) {
      auto bad = wire;
      bad[at] ^= 0x01;
      MemoryConn conn(bad);
      Source src(conn);
      ForSecurity(src, c.security);
      BodyReader r(c.security, c.options, Keys());
      auto chunk = r.Next(src);
      if (chunk.ok()) {
        EXPECT_NE(std::vector<uint8_t>(chunk->begin(), chunk->end()), payload);
        ADD_FAILURE() << "a changed byte at " << at << " was handed out";
      }
    }
  }
}

TEST(VmessClient, RequestHeaderLayout) {
  Request r;
  r.command = kCommandTCP;
  r.destination = {"example.com", 443};
  r.body = Keys();
  r.response_check = 0x5A;
  r.security = Security::Aes128Gcm;
  r.options = kOptionChunkStream | kOptionChunkMasking;
  auto h = EncodeRequest(r);
  ASSERT_TRUE(h.ok());
  const auto& b = *h;
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[33], 0x5A);
  EXPECT_EQ(b[34], r.options);
  EXPECT_EQ(b[35] & 0x0F, 3);
  EXPECT_EQ(b[37], kCommandTCP);
  EXPECT_EQ(b[38] << 8 | b[39], 443);
  EXPECT_EQ(b[40], 2);
  EXPECT_EQ(b[41], 11);
  EXPECT_EQ(std::string(b.begin() + 42, b.begin() + 53), "example.com");
  const size_t padding = b[35] >> 4;
  ASSERT_EQ(b.size(), 53 + padding + 4);
  const uint32_t sum = Fnv1a32(std::span(b.data(), b.size() - 4));
  EXPECT_EQ(uint32_t(b[b.size() - 4]) << 24 | uint32_t(b[b.size() - 3]) << 16 |
                uint32_t(b[b.size() - 2]) << 8 | b[b.size() - 1],
            sum);

  for (auto [host, type, len] : {std::tuple{"10.1.2.3", 1, 4}, std::tuple{"2001:db8::1", 3, 16}}) {
    r.destination = {host, 53};
    auto a = EncodeRequest(r);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*a)[40], type);
    EXPECT_EQ(a->size(), 41u + len + ((*a)[35] >> 4) + 4);
  }
  r.destination = {std::string(256, 'a'), 80};
  EXPECT_FALSE(EncodeRequest(r).ok());
  r.destination = {std::string(255, 'a'), 80};
  EXPECT_TRUE(EncodeRequest(r).ok());
}

// The header leaves at the dial, or with the first write of an early stream (and a zero-length
// write of an early stream sends the header alone).
TEST(VmessClient, EarlyAndImmediateHeaders) {
  auto client = Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", "aes-128-gcm", 0);
  ASSERT_TRUE(client.ok());
  auto raw = std::make_shared<MemoryConn>();
  auto now = (*client)->DialConn(raw, {"example.com", 80});
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(raw->out.empty());
  EXPECT_FALSE(*(*now)->NeedHandshake());

  auto raw2 = std::make_shared<MemoryConn>();
  auto early = (*client)->DialEarlyConn(raw2, {"example.com", 80});
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(raw2->out.empty());
  EXPECT_TRUE(*(*early)->NeedHandshake());
  ASSERT_FALSE((*early)->Write({}).err);
  EXPECT_FALSE(raw2->out.empty());
  EXPECT_FALSE(*(*early)->NeedHandshake());

  // A server that answers nothing: the read ends with the end of the stream, no data.
  std::vector<uint8_t> buf(10);
  auto r = (*early)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, errors::EOF_);
}

// A server that answers noise: no byte is handed out, and the stream stays failed.
TEST(VmessClient, NoisyResponseIsRefused) {
  for (int alter_id : {0, 16}) {
    SCOPED_TRACE(alter_id);
    auto client = Client::New("noise test user", "aes-128-gcm", alter_id);
    ASSERT_TRUE(client.ok());
    auto raw = std::make_shared<MemoryConn>(Pattern(4096, 77));
    auto c = (*client)->DialConn(raw, {"198.51.100.7", 443});
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> buf(512);
    for (int i = 0; i < 2; ++i) {
      auto r = (*c)->Read(buf);
      EXPECT_EQ(r.n, 0u);
      ASSERT_TRUE(r.err);
      // The AEAD header's seal always fails; the legacy one's check byte may pass by chance,
      // and then the first chunk fails.
      if (alter_id == 0) EXPECT_EQ(r.err, ErrBadResponse) << r.err.Text();
    }
  }
}

}  // namespace
}  // namespace torvane::transport::vmess::vmess_test
