// Sudoku settings checks, addresses, table lists, KIP frames and hellos, keys and the replay
// protector.
#include "core/transport/sudoku/protocol.h"

#include <gtest/gtest.h>

#include "core/transport/sudoku/mem_conn_test_util.h"

namespace torvane::transport::sudoku {
namespace {

// The result is dereferenced unchecked, so callers must pass a mode and pattern that
// `NewTableWithCustom` accepts. The argument order differs too: mode, pattern and key here, key
// first in the call below.
TablePtr T(const char* mode = "prefer_entropy", const char* pattern = "", const char* key = "k") {
  return *NewTableWithCustom(key, mode, pattern);
}

TEST(SudokuConfig, ValidationTexts) {
  // Builds a fresh config that passes `Validate`, so each case's text comes from its single change
  // and no change leaks into the next case.
  auto base = [] {
    ProtocolConfig c;
    c.table = T();
    c.key = "k";
    c.aead_method = "chacha20-poly1305";
    return c;
  };
  struct Case {
    std::function<void(ProtocolConfig&)> change;
    const char* want;
  };
  const Case cases[] = {
      {[](auto& c) { c.table = nullptr; }, "table cannot be nil (or provide tables)"},
      {[](auto& c) {
         // The single `table` from `base` is still set here, so a valid one does not excuse a null
         // entry in `tables`. The index in the message counts from zero.
         c.tables = {T(), nullptr};
       },
       "tables[1] cannot be nil"},
      {[](auto& c) { c.key = ""; }, "key cannot be empty"},
      {[](auto& c) { c.aead_method = "aes-256-gcm"; },
       "invalid aead-method: aes-256-gcm, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](auto& c) { c.padding_min = -1; }, "padding-min must be between 0 and 100, got -1"},
      {[](auto& c) { c.padding_max = 101; }, "padding-max must be between 0 and 100, got 101"},
      {[](auto& c) {
         // Both values lie within 0 to 100, so only the comparison between them can fail.
         c.padding_min = 60;
         c.padding_max = 40;
       },
       "padding-max (40) must be >= padding-min (60)"},
      {[](auto& c) { c.handshake_timeout_seconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {[](auto& c) { c.http_mask_mode = "Sock"; },
       "invalid http-mask-mode: Sock, must be one of: legacy, stream, poll, auto, ws"},
      {[](auto& c) { c.http_mask_path_root = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.http_mask_path_root = "/"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.http_mask_path_root = "a.b"; },
       "invalid http-mask-path-root: contains invalid character \".\""},
      {[](auto& c) { c.http_mask_multiplex = "maybe"; },
       "invalid http-mask-multiplex: maybe, must be one of: off, auto, on"},
      {[](auto& c) { c.http_mask_path_root = " /edge-1/ "; }, ""},
      {[](auto& c) { c.http_mask_mode = " WS "; }, ""},
  };
  // An empty `want` stands for success. The last two cases rely on it: blanks and slashes around
  // the path root, and blanks and upper case in the mode, are accepted.
  for (const auto& c : cases) {
    auto cfg = base();
    c.change(cfg);
    EXPECT_EQ(cfg.Validate().Text(), c.want);
  }
  // A config good enough for `Validate` still lacks what a client needs. The server address is
  // reported before the target, so the target's message shows only once the server is filled in.
  auto cfg = base();
  EXPECT_EQ(cfg.ValidateClient().Text(), "server address cannot be empty");
  cfg.server_address = "h:1";
  EXPECT_EQ(cfg.ValidateClient().Text(), "target address cannot be empty");
}

TEST(SudokuAddress, EncodeAndDecode) {
  struct Case {
    const char* in;
    std::vector<uint8_t> wire;
    const char* back;
  };
  // The wire form is a type byte, the address and a big-endian port, so 443 is 1, 0xbb (256 + 187)
  // and 8443 is 0x20, 0xfb (8192 + 251). Two inputs do not come back as written: an IPv4-mapped
  // IPv6 address is sent as plain IPv4, and the zone `%eth0` is dropped.
  const Case cases[] = {
      {"1.2.3.4:80", {1, 1, 2, 3, 4, 0, 80}, "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:80", {1, 1, 2, 3, 4, 0, 80}, "1.2.3.4:80"},
      {"[fe80::1%eth0]:443",
       {4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb},
       "[fe80::1]:443"},
      {"example.com:8443",
       {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x20, 0xfb},
       "example.com:8443"},
  };
  for (const auto& c : cases) {
    auto enc = EncodeAddress(c.in);
    ASSERT_TRUE(enc.ok()) << c.in << enc.error().Text();
    EXPECT_EQ(*enc, c.wire) << c.in;
    auto dec = DecodeAddress(*enc);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(dec->first, c.back);
    MemConn m;
    // The same bytes go through the overload that reads from a connection, which must agree with
    // the one that takes a buffer.
    m.chunks.push_back(*enc);
    EXPECT_EQ(*DecodeAddress(m), c.back);
  }
  // A name's length travels in one byte, so 255 characters is the longest that fits and 256 must
  // be refused.
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Text(), "domain too long");
  EXPECT_TRUE(EncodeAddress(std::string(255, 'a') + ":1").ok());
  EXPECT_FALSE(EncodeAddress("nohost").ok());
  // A name holding ':' comes back bracketed.
  std::vector<uint8_t> colon = {3, 3, 'a', ':', 'b', 0, 1};
  EXPECT_EQ(DecodeAddress(colon)->first, "[a:b]:1");
  EXPECT_EQ(DecodeAddress(std::vector<uint8_t>{9, 0}).error().Text(), "unknown address type: 9");
}

TEST(SudokuTables, ListsAndClientPick) {
  // With the same arguments the server gets one table more than the client: the plain entropy
  // layout first, then the custom one, whose hint equals that of the client's only table.
  auto server = NewServerTablesWithCustomPatterns("k", "prefer_entropy", "xppvvvvx", {});
  auto client = NewTablesWithCustomPatterns("k", "prefer_entropy", "xppvvvvx", {});
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_EQ(server->size(), 2u);
  ASSERT_EQ(client->size(), 1u);
  EXPECT_EQ((*server)[0]->Layout().name, "entropy");
  EXPECT_EQ((*server)[1]->Hint(), (*client)[0]->Hint());
  EXPECT_EQ(NewTablesWithCustomPatterns("k", "bad", "", {}).error().Text(),
            "invalid ascii mode: bad");
  EXPECT_EQ(NormalizeTableType("bad").error().Text(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
            "up_entropy_down_ascii");

  ProtocolConfig one;
  // With a single table there is nothing to tell apart, so no hint is sent.
  one.table = T();
  auto p = PickClientTable(one);
  EXPECT_FALSE(p->send_hint);
  ProtocolConfig many;
  many.tables = *server;
  // The test does not assume which table is picked; it repeats the pick and checks that the hint
  // belongs to whichever table came back.
  for (int i = 0; i < 20; i++) {
    auto q = PickClientTable(many);
    EXPECT_TRUE(q->send_hint);
    EXPECT_EQ(q->hint, q->table->Hint());
  }
  EXPECT_EQ(PickClientTable(ProtocolConfig{}).error().Text(), "no table configured");
}

TEST(SudokuKIP, FramesAndHellos) {
  MemConn m;
  ASSERT_FALSE(WriteKIPMessage(m, 17, {}));
  // A frame is three magic bytes, the type and a 16-bit length, so an empty payload ends after six
  // bytes.
  EXPECT_EQ(m.written, (std::vector<uint8_t>{'k', 'i', 'p', 17, 0, 0}));
  // 65535 is the largest payload a 16-bit length can describe; one byte more must be refused.
  std::vector<uint8_t> big(65535, 7);
  ASSERT_FALSE(WriteKIPMessage(m, 16, big));
  std::vector<uint8_t> too(65536);
  Error e = WriteKIPMessage(m, 16, too);
  EXPECT_TRUE(Is(e, ErrKIP));
  EXPECT_EQ(e.Text(), "kip protocol error: payload too large: 65536");
  // Everything written so far is read back as one chunk. The end of stream after two messages also
  // proves that the refused third one put no bytes on the wire.
  m.chunks.push_back(m.written);
  auto a = ReadKIPMessage(m);
  EXPECT_EQ(a->type, 17);
  EXPECT_TRUE(a->payload.empty());
  EXPECT_EQ(ReadKIPMessage(m)->payload, big);
  EXPECT_TRUE(Is(ReadKIPMessage(m).error(), errors::EOF_));
  m.chunks.push_back({'k', 'i', 'q', 1, 0, 0});
  EXPECT_EQ(ReadKIPMessage(m).error().Text(), "kip protocol error: bad magic");
  // The header promises five payload bytes and one follows. Ending inside a frame gives
  // `UnexpectedEOF`, unlike the plain end of stream between frames above.
  m.chunks.push_back({'k', 'i', 'p', 1, 0, 5, 1});
  EXPECT_TRUE(Is(ReadKIPMessage(m).error(), errors::UnexpectedEOF));

  KIPClientHello h;
  h.timestamp = 1700000000;
  h.nonce[3] = 9;
  h.features = kKIPFeatures;
  auto enc = h.Encode();
  // The hello takes 68 bytes without a table hint; the hint adds four, making 72.
  EXPECT_EQ(enc.size(), 68u);
  EXPECT_FALSE(DecodeKIPClientHelloPayload(enc)->has_table_hint);
  h.has_table_hint = true;
  h.table_hint = 0xDEADBEEF;
  enc = h.Encode();
  ASSERT_EQ(enc.size(), 72u);
  // Growing the buffer to 100 bytes appends zeros, which the decoder must ignore. At the other
  // end, 67 bytes is one short of the smallest hello.
  enc.resize(100);
  auto d = DecodeKIPClientHelloPayload(enc);
  EXPECT_EQ(d->table_hint, 0xDEADBEEF);
  EXPECT_EQ(d->timestamp, 1700000000);
  EXPECT_EQ(d->nonce, h.nonce);
  EXPECT_EQ(DecodeKIPClientHelloPayload(std::span(enc).first(67)).error().Text(),
            "kip protocol error: client hello too short");
  KIPServerHello s;
  s.selected_feats = 3;
  auto se = s.Encode();
  EXPECT_EQ(DecodeKIPServerHelloPayload(se)->selected_feats, 3u);
  // Unlike the client hello, the server hello has a fixed length, so one extra byte is an error.
  se.push_back(0);
  EXPECT_EQ(DecodeKIPServerHelloPayload(se).error().Text(),
            "kip protocol error: server hello bad len: 53");
}

TEST(SudokuKeys, HashesSeedsAndBases) {
  EXPECT_EQ(KIPUserHashFromKey(""), (std::array<uint8_t, 8>{}));
  // Blanks and line ends around a key are trimmed before hashing, so both spellings name the same
  // user.
  EXPECT_EQ(KIPUserHashFromKey(" secret \n"), KIPUserHashFromKey("secret"));
  EXPECT_EQ(ClientAEADSeed(" secret "), "secret");
  EXPECT_EQ(ClientAEADSeed(""), "");
  // Hex keys hash their bytes, in either case.
  EXPECT_EQ(KIPUserHashFromKey("abcd"), KIPUserHashFromKey("ABCD"));
  EXPECT_NE(KIPUserHashFromKey("abcd"), KIPUserHashFromKey("abce"));
  auto a = DerivePSKDirectionalBases("seed");
  EXPECT_NE(a.c2s, a.s2c);
  EXPECT_EQ(a.c2s, DerivePSKDirectionalBases("seed").c2s);
  auto c = GenerateX25519(), s = GenerateX25519();
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto cs = X25519SharedSecret(c->priv, s->pub), sc = X25519SharedSecret(s->priv, c->pub);
  EXPECT_EQ(*cs, *sc);
  std::array<uint8_t, 32> zero{};
  EXPECT_TRUE(X25519SharedSecret(c->priv, zero).error().Text().starts_with("ecdh: "));
  std::array<uint8_t, 16> nonce{};
  // Seed and shared secret stay the same and only the nonce changes, so a difference in the bases
  // can come from the nonce alone.
  auto b1 = DeriveSessionDirectionalBases("seed", *cs, nonce);
  nonce[0] = 1;
  auto b2 = DeriveSessionDirectionalBases("seed", *cs, nonce);
  EXPECT_NE(b1->c2s, b2->c2s);
  // Pinning the lengths makes a character added to or dropped from a label fail here.
  for (auto l : {kPSKLabelC2S, kPSKLabelS2C}) EXPECT_EQ(l.size(), 14u);
  for (auto l : {kSessionLabelC2S, kSessionLabelS2C}) EXPECT_EQ(l.size(), 18u);
  EXPECT_EQ(kTableHintLabel.size(), 17u);
}

TEST(SudokuReplay, WindowUsersAndLimit) {
  ReplayProtector p;
  // Times are passed in as offsets from `t0`, so the test never waits. A repeat after 59 seconds
  // is refused and one after 61 is accepted.
  const TimePoint t0 = Now();
  std::array<uint8_t, 16> n{};
  EXPECT_TRUE(p.Allow("u1", t0, n));
  EXPECT_FALSE(p.Allow("u1", t0 + std::chrono::seconds(59), n));
  // Nonces are remembered per user, so another user may use the same one.
  EXPECT_TRUE(p.Allow("u2", t0, n));
  EXPECT_TRUE(p.Allow("u1", t0 + std::chrono::seconds(61), n));
  // An empty user name shares its record with "_", which is why the second call counts as a
  // repeat.
  EXPECT_TRUE(p.Allow("", t0, n));
  EXPECT_FALSE(p.Allow("_", t0, n));
  // 4097 live nonces: the next check prunes to 4096 before recording its own.
  ReplayProtector q;
  // The counter is spread over the first two bytes to keep the nonces distinct: 4096 gives 0 and
  // 16, while 0 gives 0 and 0.
  for (uint32_t i = 0; i <= 4096; i++) {
    std::array<uint8_t, 16> k{};
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(q.Allow("u", t0, k));
  }
  std::array<uint8_t, 16> last{};
  // Byte 5 stays zero in the loop's nonces, so this one cannot be a repeat.
  last[5] = 1;
  EXPECT_TRUE(q.Allow("u", t0, last));
  EXPECT_EQ(q.Entries("u"), 4097u);  // 4096 kept, then its own
}

TEST(SudokuKIP, ResolveClientHelloTable) {
  auto ascii_a = T("prefer_ascii", "", "a"), ascii_b = T("prefer_ascii", "", "b");
  auto ent = T("prefer_entropy", "", "a");
  KIPClientHello h;
  // Without a hint the probed table stands, even with an empty candidate list.
  EXPECT_EQ(*ResolveClientHelloTable(ent, {}, &h), ent);
  h.has_table_hint = true;
  h.table_hint = ent->Hint();
  // A hint that names the probed table itself needs no candidates either.
  EXPECT_EQ(*ResolveClientHelloTable(ent, {}, &h), ent);
  h.table_hint = ascii_b->Hint();
  // The probe found `ascii_a`, but the hint names another listed table of the same mode, so the
  // result switches to that one.
  EXPECT_EQ(*ResolveClientHelloTable(ascii_a, {ascii_a, ascii_b}, &h), ascii_b);
  // Here the hinted table is listed too, but its mode differs from the probed one's, so the switch
  // is refused.
  EXPECT_EQ(ResolveClientHelloTable(ent, {ent, ascii_b}, &h).error().Text(),
            "table hint " + std::to_string(ascii_b->Hint()) + " mismatches probed uplink table");
  // An empty list and a list without the hinted table are told apart by their messages.
  EXPECT_EQ(ResolveClientHelloTable(ent, {}, &h).error().Text(), "no table candidates");
  EXPECT_EQ(ResolveClientHelloTable(ent, {ent}, &h).error().Text(),
            "unknown table hint: " + std::to_string(ascii_b->Hint()));
  EXPECT_EQ(ResolveClientHelloTable(nullptr, {}, &h).error().Text(), "nil selected table");
}

}  // namespace
}  // namespace torvane::transport::sudoku
