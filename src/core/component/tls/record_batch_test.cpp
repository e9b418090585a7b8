// Records sealed and opened in place: the sizes the batching arithmetic gives, the records it
// writes against the plain Seal, records opened straight into a caller's room, and whole
// streams through engine pairs of each record protection, written in sizes around the record
// and batch edges (and in the size a relay is told to write) and read in sizes that split
// records, fill several at once, or leave part of one queued.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/ioctl.h>

#include <functional>
#include <future>
#include <thread>

#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/record.h"
#include "core/component/tls/testpki_test.h"

namespace torvane::tls::record_batch_test {
namespace {

// One row of the test matrix. CipherOf builds record keys from version and suite, and Pair offers
// just these two in the client hello; name shows up in failure messages.
struct Protection {
  const char* name;
  uint16_t version;
  uint16_t suite;
};

// The last test takes entry 0 by index and counts record bytes the TLS 1.3 way, so a TLS 1.3 suite
// has to stay first.
const Protection kProtections[] = {
    {"tls13-aes128gcm", kVersionTLS13, suite::kAES128GCMSHA256},
    {"tls13-chacha20", kVersionTLS13, suite::kChaCha20Poly1305SHA256},
    {"tls12-aes128gcm", kVersionTLS12, suite::kECDHEECDSAAES128GCMSHA256},
    {"tls12-chacha20", kVersionTLS12, suite::kECDHEECDSAChaCha20},
};

// The key material is fixed, so two calls with the same Protection give ciphers with equal keys.
// That lets one layer open what another sealed, and lets two writers be compared byte for byte.
std::unique_ptr<RecordCipher> CipherOf(const Protection& p) {
  if (p.version == kVersionTLS13)
    return RecordCipher::FromSecret(*TLS13Suite(p.suite), Bytes(32, 3));
  const CipherSuite* s = TLS12Suite(p.suite);
  // In TLS 1.2 ChaCha20 takes a whole 12-byte IV, while GCM takes a 4-byte salt and carries the
  // other 8 nonce bytes in each record.
  return RecordCipher::FromKey(*s, Bytes(s->key_len, 3), Bytes(s->chacha ? 12 : 4, 5), true);
}

// Test data in which misplaced blocks show. i * 31 alone repeats every 256 bytes; the i >> 9 term
// adds one more per 512 bytes, so with seed 1 index 0 holds 1 and index 512 holds 2. Data shifted
// by a full record of 16384 differs by 32 in each byte.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

TEST(RecordBatch, SizesMatchWhatIsWrittenAndReadBack) {
  // The sizes sit on both sides of a record edge and of a 64 KiB buffer. A TLS 1.3 record adds 22
  // bytes (header 5, type 1, tag 16), so 65448 bytes in four full-size records seal to 65448 + 88
  // = 65536, and 65449 is one byte too many.
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 65448, 65449, 100000};
  const uint16_t limits[] = {0, 1025};
  for (const Protection& p : kProtections) {
    for (uint16_t limit : limits) {
      SCOPED_TRACE(std::string(p.name) + " limit " + std::to_string(limit));
      RecordLayer w, plain_w, r;
      w.SetWriteCipher(CipherOf(p));
      plain_w.SetWriteCipher(CipherOf(p));
      r.SetReadCipher(CipherOf(p));
      // Both writers need the same limit, or they would split the data differently and the byte
      // comparison below would fail.
      w.SetPeerLimit(limit);
      plain_w.SetPeerLimit(limit);
      // A batch buffer holds exactly what DataFitting allows, and not a byte more.
      const size_t fit = w.DataFitting(65536);
      EXPECT_LE(w.SealedSize(fit), 65536u);
      EXPECT_GT(w.SealedSize(fit + 1), 65536u);
      uint8_t seed = 0;
      for (size_t n : sizes) {
        const Bytes data = Pattern(n, ++seed);
        // Seven spare bytes follow the records; the last one is checked afterwards to show that
        // SealInto stopped in time.
        Bytes into(w.SealedSize(n) + 7, 0xEE);
        ASSERT_EQ(w.SealInto(ContentType::ApplicationData, data, into.data()), w.SealedSize(n));
        EXPECT_EQ(into.back(), 0xEE) << n;  // nothing past the records
        into.resize(w.SealedSize(n));
        Bytes appended = {9, 9};
        // The two bytes already in the output must survive, as Seal appends. Both writers have
        // sealed the same sequence of payloads, which keeps their record numbers, and so their
        // nonces, in step.
        plain_w.Seal(ContentType::ApplicationData, data, appended);
        EXPECT_EQ(Bytes(appended.begin() + 2, appended.end()), into) << n;
        // Fed in uneven pieces, the records open back to the data.
        Bytes got;
        // Pieces of 7001 bytes cut records at shifting places. A full TLS 1.3 record of 16406
        // bytes is complete only with the third piece, which also brings the first 4597 bytes of
        // what follows.
        for (size_t off = 0; off < into.size(); off += 7001) {
          r.Feed(ByteView(into).subspan(off, std::min<size_t>(7001, into.size() - off)));
          RecordError fail;
          for (;;) {
            auto next = r.Next(fail);
            ASSERT_TRUE(next.ok()) << next.error().Text();
            // An empty result without an error means that no whole record is buffered yet, so the
            // next piece is fed.
            if (!*next) break;
            got.insert(got.end(), (*next)->data.begin(), (*next)->data.end());
          }
        }
        EXPECT_EQ(got, data) << n;
        EXPECT_EQ(r.Buffered(), 0u);
      }
    }
  }
}

// Next may open a record into room the caller passes. The test tells by the data pointer whether
// it did, for a room one byte short, exact and ample.
TEST(RecordBatch, RecordsOpenIntoTheCallersRoomWhenTheyFit) {
  for (const Protection& p : kProtections) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{5000}, kMaxPlaintext}) {
      // The opened form: TLS 1.3 keeps the inner content type after the data.
      const size_t opened = n + (p.version == kVersionTLS13 ? 1 : 0);
      // With 5000 bytes under TLS 1.3 the opened form is 5001, so the rooms are 5000, 5001 and
      // 5101. The first would hold the data but not the type byte, and must not be used. When
      // opened is 0, nothing is subtracted, which avoids wrapping below zero.
      for (size_t room : {opened - (opened > 0 ? 1 : 0), opened, opened + 100}) {
        SCOPED_TRACE(std::string(p.name) + " data " + std::to_string(n) + " room " +
                     std::to_string(room));
        RecordLayer w, r;
        w.SetWriteCipher(CipherOf(p));
        r.SetReadCipher(CipherOf(p));
        const Bytes data = Pattern(n, 4);
        Bytes sealed;
        w.Seal(ContentType::ApplicationData, data, sealed);
        r.Feed(sealed);
        Bytes into(room + 1, 0xEE);
        RecordError fail;
        // Next is told of room bytes although the buffer has one more, so a write past the end
        // lands on the 0xEE guard byte.
        auto next = r.Next(fail, std::span<uint8_t>(into).first(room));
        ASSERT_TRUE(next.ok() && *next) << (next.ok() ? "" : next.error().Text());
        EXPECT_EQ((*next)->type, ContentType::ApplicationData);
        EXPECT_EQ(Bytes((*next)->data.begin(), (*next)->data.end()), data);
        // Skipped for empty data, where the address of the view says nothing.
        if (n > 0) EXPECT_EQ((*next)->data.data() == into.data(), room >= opened);
        EXPECT_EQ(into.back(), 0xEE);  // nothing past the room
      }
    }
    // A record that fails to authenticate fails alike into the room.
    RecordLayer w, r;
    w.SetWriteCipher(CipherOf(p));
    r.SetReadCipher(CipherOf(p));
    Bytes sealed;
    w.Seal(ContentType::ApplicationData, Pattern(100, 1), sealed);
    // The tag is the last 16 bytes of the record, so this flips one bit of the tag and leaves the
    // ciphertext whole.
    sealed[sealed.size() - 3] ^= 1;
    r.Feed(sealed);
    Bytes into(200);
    RecordError fail;
    // 200 bytes are more than the 101 the opened record needs at most, so the failure happens with
    // a room that is large enough to be used.
    auto next = r.Next(fail, into);
    ASSERT_FALSE(next.ok()) << p.name;
    EXPECT_EQ(fail.alert, AlertCode::BadRecordMAC);
  }
}

TEST(RecordBatch, ReadRoomKeepsAPartialRecordAcrossGrowth) {
  RecordLayer r;
  // With no read cipher set, this is a plaintext record: type 23, version 3.3, length 3, then the
  // data.
  Bytes rec = {23, 3, 3, 0, 3, 'a', 'b', 'c'};
  // Room for the first bytes, then far more than the buffer holds: the partial record moves.
  auto room = r.ReadRoom(4);
  ASSERT_GE(room.size(), 4u);
  // Four bytes end inside the 5-byte header, before the low byte of the length, so Next can't yet
  // know how long the record is.
  std::copy_n(rec.begin(), 4, room.begin());
  r.Commit(4);
  RecordError fail;
  auto none = r.Next(fail);
  ASSERT_TRUE(none.ok() && !*none);
  // The span has to be fetched again, because the earlier one points into the buffer as it was
  // before it grew.
  room = r.ReadRoom(100000);
  ASSERT_GE(room.size(), 4u);
  std::copy(rec.begin() + 4, rec.end(), room.begin());
  r.Commit(4);
  auto one = r.Next(fail);
  ASSERT_TRUE(one.ok() && *one);
  EXPECT_EQ(std::string((*one)->data.begin(), (*one)->data.end()), "abc");
}

// Built on first use and shared by later calls; it is not deleted, so no destructor runs at exit.
const testpki::PKI& Pki() {
  static const testpki::PKI* pki = new testpki::PKI();
  return *pki;
}

// pem must hold a certificate. Given a null output pointer, i2d_X509 allocates the buffer itself,
// which is why it is copied and then released with OPENSSL_free.
Bytes Der(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Wraps the client's raw connection before its handshake (to watch what it writes).
using RawWrap = std::function<net::ConnPtr(net::ConnPtr)>;

// Connects a client and a server over loopback and runs both handshakes. A failed step gives a
// pair of null pointers, which callers have to check before use.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pair(const Protection& p,
                                                             const RawWrap& wrap = nullptr) {
  // Made once and shared by the connections. The key is ECDSA because the TLS 1.2 suites in the
  // table authenticate with ECDSA.
  static const auto server = [] {
    const testpki::Issued leaf = Pki().Leaf(testpki::KeyType::ECDSA256);
    auto c = std::make_shared<ServerConfig>();
    c->chain = {Der(leaf.cert)};
    BIO* b = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
    c->key.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(b);
    return std::shared_ptr<const ServerConfig>(c);
  }();
  auto client = std::make_shared<ClientConfig>();
  client->server_name = "localhost";
  client->insecure_skip_verify = true;
  // Offering a single version and suite leaves the server nothing else to pick, so a finished
  // handshake used the wanted protection.
  client->hello.versions = {p.version};
  client->hello.cipher_suites = {p.suite};
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return {};
  // The server side needs its own thread, since each handshake waits for messages from the other.
  // The task uses ln by reference, so its result is collected before the listener is closed.
  auto accepted = std::async(std::launch::async, [&] {
    auto a = (*ln)->Accept();
    return a.ok() ? Server(Background(), *a, server) : Result<std::shared_ptr<Conn>>(a.error());
  });
  auto raw = net::Dial(Background(), "tcp", (*ln)->Address().String());
  if (!raw.ok()) return {};
  net::ConnPtr under = wrap ? wrap(*raw) : *raw;
  auto c = Client(Background(), under, client);
  auto s = accepted.get();
  (*ln)->Close();
  if (!c.ok() || !s.ok()) return {};
  return {*c, *s};
}

TEST(RecordBatch, StreamsSurviveEveryWriteAndReadSize) {
  const size_t writes[] = {1, 16384, 16385, 65448, 65449, (1 << 20) + 3};
  // 100 leaves most of a full record queued, 16389 is five bytes more than one record's data, and
  // 70000 has room for four full records.
  const size_t reads[] = {100, 16389, 70000};
  for (const Protection& p : kProtections) {
    auto [c, s] = Pair(p);
    ASSERT_TRUE(c && s) << p.name;
    ASSERT_EQ(c->State().version, p.version) << p.name;
    Bytes all;
    uint8_t seed = 0;
    for (size_t w : writes) {
      Bytes b = Pattern(w, ++seed);
      all.insert(all.end(), b.begin(), b.end());
    }
    for (size_t rsize : reads) {
      SCOPED_TRACE(std::string(p.name) + " reads of " + std::to_string(rsize));
      // Each round sends 1212246 bytes, which may exceed what the sockets buffer, so writing and
      // reading on one thread could block for good. The seeds restart from 1, so the bytes equal
      // those in all.
      std::thread writer([&, conn = c] {
        uint8_t seed2 = 0;
        for (size_t w : writes) {
          Bytes b = Pattern(w, ++seed2);
          auto res = conn->Write(b);
          ASSERT_FALSE(res.err) << res.err.Text();
          ASSERT_EQ(res.n, w);
        }
      });
      Bytes got;
      Bytes buf(rsize);
      while (got.size() < all.size()) {
        auto res = s->Read(std::span<uint8_t>(buf).first(std::min(rsize, all.size() - got.size())));
        // Breaks instead of asserting: leaving the test while the writer thread is still joinable
        // would terminate the process.
        if (res.err || res.n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n));
      }
      writer.join();
      ASSERT_EQ(got.size(), all.size());
      EXPECT_TRUE(got == all);
    }
    // The end of the stream after the last byte, and the other direction still works.
    ASSERT_FALSE(c->CloseWrite());
    uint8_t one[1];
    EXPECT_TRUE(Is(s->Read(one).err, errors::EOF_));
    ASSERT_EQ(s->Write(Bytes(3, 7)).n, 3u);
    uint8_t back[8];
    auto res = c->Read(back);
    EXPECT_EQ(res.n, 3u);
    c->Close();
    s->Close();
  }
}

// Counts the writes that reach the socket.
class WriteCounter final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::IoResult Write(std::span<const uint8_t> p) override {
    // Noted per call and before the write is passed on, so one entry stands for one write to the
    // socket, with its size in bytes.
    writes.push_back(p.size());
    return inner_->Write(p);
  }
  std::vector<size_t> writes;
};

TEST(RecordBatch, APreferredWriteLeavesAsOneSegment) {
  for (const Protection& p : kProtections) {
    SCOPED_TRACE(p.name);
    std::shared_ptr<WriteCounter> counter;
    auto [c, s] = Pair(p, [&](net::ConnPtr raw) {
      // The test keeps a reference to the wrapper that the connection writes through, so it can
      // read the counts later.
      counter = std::make_shared<WriteCounter>(std::move(raw));
      return counter;
    });
    ASSERT_TRUE(c && s && counter);
    const size_t n = c->PreferredWriteSize();
    // More than three full records' worth of data needs at least four records, so a single write
    // proves that they were batched.
    ASSERT_GT(n, 3 * kMaxPlaintext);
    const Bytes data = Pattern(n, 6);
    // The handshake went through the same counter, so its writes are dropped first.
    counter->writes.clear();
    ASSERT_EQ(c->Write(data).n, n);
    // One write, no larger than a full-sized segment.
    ASSERT_EQ(counter->writes.size(), 1u);
    EXPECT_LE(counter->writes[0], net::kSegmentBatch);
    Bytes got(n), buf(70000);
    size_t have = 0;
    while (have < n) {
      auto r = s->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      std::copy_n(buf.begin(), r.n, got.begin() + static_cast<ptrdiff_t>(have));
      have += r.n;
    }
    EXPECT_TRUE(got == data);
    c->Close();
    s->Close();
  }
}

TEST(RecordBatch, AReadTakesTheRecordsThereOrOneWhenAsked) {
  for (bool one : {false, true}) {
    SCOPED_TRACE(one ? "one record per read" : "every record there");
    auto [c, s] = Pair(kProtections[0]);
    ASSERT_TRUE(c && s);
    s->SetOneRecordPerRead(one);
    const Bytes data = Pattern(2 * kMaxPlaintext, 9);
    ASSERT_EQ(c->Write(data).n, data.size());
    // Until both records wait at the server's socket.
    const size_t sealed = 2 * (5 + kMaxPlaintext + 1 + RecordCipher::kTagLength);
    const int fd = s->Raw()->SystemFd();
    ASSERT_GE(fd, 0);
    // FIONREAD gives the bytes waiting unread in the kernel. Reading before both records are there
    // could return one record in either mode and prove nothing; after ten seconds the loop gives
    // up and the checks below decide.
    for (TimePoint end = After(std::chrono::seconds(10)); Now() < end;) {
      int queued = 0;
      ioctl(fd, FIONREAD, &queued);
      if (static_cast<size_t>(queued) >= sealed) break;
      std::this_thread::yield();
    }
    Bytes buf(70000);
    auto r = s->Read(buf);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.n, one ? kMaxPlaintext : 2 * kMaxPlaintext);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n), data.begin()));
    // Asked for one, the second record is still sealed, whole, for whoever takes over.
    if (one) EXPECT_EQ(s->TakeUndecrypted().size(), sealed / 2);
    c->Close();
    s->Close();
  }
}

}  // namespace
}  // namespace torvane::tls::record_batch_test
