#include "core/transport/shadowtls/service.h"

#include <openssl/crypto.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/transport/shadowtls/data_conn.h"
#include "core/transport/shadowtls/records.h"

namespace torvane::transport::shadowtls {

namespace {

// A client gets this long to finish its handshake and switch; after that (or once it has shown
// it will not switch) the relay runs without one.
constexpr Duration kSwitchTimeout = std::chrono::seconds(60);
// The client application-data records looked at for the switch before the relay stops
// looking: our clients switch on their first or second one.
constexpr int kSwitchChecks = 4;
// Version 2: the marks kept of the handshake server's record boundaries (a ticket the server
// sent while the client was switching moves the end the client saw).
constexpr size_t kV2Marks = 16;

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Relays what is left of both connections, each with the bytes its reader held.
void PlainRelay(const net::ConnPtr& client, RecordReader& client_reader, const net::ConnPtr& server,
                RecordReader* server_reader) {
  client->SetDeadline(kNoDeadline);
  server->SetDeadline(kNoDeadline);
  net::ConnPtr s = server;
  if (server_reader) s = net::NewCachedConn(server, server_reader->TakeBuffered());
  net::Relay(net::NewCachedConn(client, client_reader.TakeBuffered()), s);
}

// The relay of records between a client and the handshake server until the client switches:
// the server's records go to the client in a task of their own (changed by `mark`, version 3),
// the client's records are looked at in the calling task (`is_switch`) and go to the server
// until one is the switch.
class RecordSplice {
 public:
  using Mark = std::function<void(ByteView record, Bytes& out)>;
  using IsSwitch = std::function<bool(ByteView record)>;

  RecordSplice(net::ConnPtr client, std::shared_ptr<RecordReader> client_reader,
               net::ConnPtr server, std::shared_ptr<RecordReader> server_reader)
      : client_(std::move(client)),
        client_reader_(std::move(client_reader)),
        server_(std::move(server)),
        server_reader_(std::move(server_reader)) {}

  // Returns the switch record, or nothing when the relay ended without one (both closed).
  std::optional<Bytes> Run(Mark mark, IsSwitch is_switch) {
    auto done = std::make_shared<WaitGroup>();
    done->Add();
    StartTask("shadowtls handshake relay", [client = client_, server = server_, sr = server_reader_,
                                            mark = std::move(mark), switched = switched_, done] {
      Bytes out;
      for (;;) {
        auto r = sr->Next();
        if (switched->load()) break;  // the client's stream is the handler's now
        if (!r.ok()) {
          // The server ended: the client hears the end and may still finish.
          if (Is(r.error(), errors::EOF_) && client->CanCloseWrite()) {
            client->CloseWrite();
            client->SetReadDeadline(After(net::kRelayHalfCloseTimeout));
          } else {
            client->Close();
          }
          break;
        }
        ByteView send = *r;
        if (mark) {
          mark(*r, out);
          send = out;
        }
        if (client->Write(send).err) {
          server->Close();
          break;
        }
      }
      done->Done();
    });
    int checked = 0;
    for (;;) {
      auto r = client_reader_->Next();
      if (!r.ok()) {
        // The client ended or failed: the server hears the same, and the relay ends.
        if (Is(r.error(), errors::EOF_) && server_->CanCloseWrite()) {
          server_->CloseWrite();
          server_->SetReadDeadline(After(net::kRelayHalfCloseTimeout));
        } else {
          server_->Close();
        }
        break;
      }
      ByteView record = *r;
      if (record[0] == kApplicationData && checked < kSwitchChecks) {
        ++checked;
        if (is_switch(record)) {
          Bytes first(record.begin(), record.end());
          switched_->store(true);
          server_->Close();
          done->Wait();
          return first;
        }
        if (checked == kSwitchChecks) {
          // Not one of ours: an ordinary visitor of the site, relayed without a limit.
          client_->SetDeadline(kNoDeadline);
          server_->SetDeadline(kNoDeadline);
        }
      }
      if (server_->Write(record).err) {
        client_->Close();
        break;
      }
    }
    done->Wait();
    client_->Close();
    server_->Close();
    return std::nullopt;
  }

 private:
  net::ConnPtr client_;
  std::shared_ptr<RecordReader> client_reader_;
  net::ConnPtr server_;
  std::shared_ptr<RecordReader> server_reader_;
  std::shared_ptr<std::atomic<bool>> switched_ = std::make_shared<std::atomic<bool>>(false);
};

// Forwards records until the record after a change_cipher_spec has passed (the Finished).
Error PassHandshake(RecordReader& from, net::Conn& to) {
  bool ccs = false;
  for (;;) {
    auto r = from.Next();
    if (!r.ok()) return r.error();
    if (Error e = to.Write(*r).err) return e;
    if (ccs) return Error();
    if ((*r)[0] == kChangeCipherSpec) ccs = true;
  }
}

// After a HelloRetryRequest, which has gone to the client: the client's records up to the end
// of its second hello go to the handshake server as they came (a change_cipher_spec may come
// first, the hello may span records), then the server's up to its next handshake record, which
// goes to the client as well and is kept in `answer`. False when a side failed or ended first.
bool PassRetry(RecordReader& client, net::Conn& server_conn, RecordReader& server,
               net::Conn& client_conn, Bytes& answer) {
  size_t need = 0, have = 0;  // of the client's handshake messages: header and body bytes
  Bytes head;                 // the first bytes of the message, up to its 4-byte header
  for (;;) {
    auto r = client.Next();
    if (!r.ok() || server_conn.Write(*r).err) return false;
    if ((*r)[0] != kHandshake) continue;
    for (uint8_t b : r->subspan(kHeaderSize)) {
      if (head.size() < 4) {
        head.push_back(b);
        if (head.size() == 4)
          need = 4 +
                 (static_cast<size_t>(head[1]) << 16 | static_cast<size_t>(head[2]) << 8 | head[3]);
      }
      ++have;
    }
    if (head.size() == 4 && have >= need) break;
  }
  for (;;) {
    auto r = server.Next();
    if (!r.ok() || client_conn.Write(*r).err) return false;
    if ((*r)[0] == kHandshake) {
      answer.assign(r->begin(), r->end());
      return true;
    }
  }
}

}  // namespace

Error ParseHandshakeAddress(const std::string& dest, HandshakeServer& out) {
  auto hp = net::SplitHostPort(dest);
  unsigned port = 0;
  if (hp.ok()) {
    const std::string& p = hp->second;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) port = 0;
  }
  if (!hp.ok() || hp->first.empty() || port == 0)
    return Errorf("shadow-tls: bad handshake server %q", dest);
  out.Host = hp->first;
  out.Port = static_cast<uint16_t>(port);
  return Error();
}

Result<std::shared_ptr<Service>> Service::New(ServiceConfig config) {
  if (config.Version < 1 || config.Version > 3)
    return Errorf("shadow-tls: unknown version: %d", config.Version);
  if (config.Version == 2 && config.Password.empty())
    return Error::New("shadow-tls: missing password");
  if (config.Version == 3 && config.Password.empty() && config.Users.empty())
    return Error::New("shadow-tls: missing password");
  if (config.Handshake.Host.empty() || !config.Handshake.Dial)
    return Error::New("shadow-tls: missing handshake server");
  if (!config.Handler) return Error::New("shadow-tls: missing stream handler");
  if (config.Version == 1) config.HandshakeForServerName.clear();
  return std::shared_ptr<Service>(new Service(std::move(config)));
}

HandshakeServer Service::Select(const std::string& server_name, bool authenticated) const {
  if (!server_name.empty()) {
    if (auto it = config_.HandshakeForServerName.find(server_name);
        it != config_.HandshakeForServerName.end())
      return it->second;
    if (config_.Wildcard == WildcardSNI::All ||
        (config_.Wildcard == WildcardSNI::Authed && authenticated))
      return {server_name, 443, config_.Handshake.Dial};
  }
  return config_.Handshake;
}

Error Service::NewConnection(const ContextPtr& ctx, net::ConnPtr conn) {
  conn->SetDeadline(After(kSwitchTimeout));
  auto reader = std::make_shared<RecordReader>(conn);
  reader->Record(true);
  auto first = reader->Next();
  if (!first.ok() && !Is(first.error(), ErrBadRecord)) {
    conn->Close();
    return first.error();
  }
  std::optional<HelloInfo> hello;
  if (first.ok()) hello = ParseClientHelloRecord(*first);

  // Version 3: the hello names its password by its session id.
  const User* user = nullptr;
  std::string password = config_.Password;
  bool authenticated = false;
  if (hello && config_.Version == 3 && hello->session_id_offset) {
    ByteView message = first->subspan(kHeaderSize);
    const size_t sid = hello->session_id_offset - kHeaderSize;
    if (!password.empty() && CheckV3SessionId(password, message, sid)) authenticated = true;
    for (size_t i = 0; !authenticated && i < config_.Users.size(); ++i) {
      if (CheckV3SessionId(config_.Users[i].Password, message, sid)) {
        user = &config_.Users[i];
        password = user->Password;
        authenticated = true;
      }
    }
  }

  const HandshakeServer target = Select(hello ? hello->server_name : "", authenticated);
  auto dialed = target.Dial(ctx, target.Host, target.Port);
  if (!dialed.ok()) {
    conn->Close();
    return Errorf("shadow-tls: handshake server %s: %w", target.Host, dialed.error());
  }
  net::ConnPtr server = *dialed;
  server->SetDeadline(After(kSwitchTimeout));
  Bytes hello_bytes = reader->TakeRecorded();
  reader->Record(false);
  if (!hello || (config_.Version == 3 && !authenticated)) {
    // Not ours: the handshake server hears everything as it came.
    if (!hello) hello_bytes = Concat(hello_bytes, reader->TakeBuffered());
    if (!server->Write(hello_bytes).err) PlainRelay(conn, *reader, server, nullptr);
    conn->Close();
    server->Close();
    return Error();
  }
  if (Error e = server->Write(hello_bytes).err) {
    conn->Close();
    server->Close();
    return e;
  }
  auto server_reader = std::make_shared<RecordReader>(server);

  if (config_.Version == 1) {
    // Our clients stop at TLS 1.2: a server that agrees on TLS 1.3 talks to someone else's
    // client, which gets the relay for good.
    auto sh_record = server_reader->Next();
    if (!sh_record.ok() || conn->Write(*sh_record).err) {
      conn->Close();
      server->Close();
      return Error();
    }
    if (auto sh = ParseServerHelloRecord(*sh_record); !sh || sh->tls13) {
      PlainRelay(conn, *reader, server, server_reader.get());
      conn->Close();
      server->Close();
      return Error();
    }
    // Both sides' handshakes end with change_cipher_spec and Finished; then the stream is ours.
    auto done = std::make_shared<WaitGroup>();
    auto server_err = std::make_shared<Error>();
    done->Add();
    StartTask("shadowtls v1 relay", [server_reader, conn, server, done, server_err] {
      *server_err = PassHandshake(*server_reader, *conn);
      if (*server_err) {
        conn->Close();
        server->Close();
      }
      done->Done();
    });
    Error client_err = PassHandshake(*reader, *server);
    if (client_err) {
      conn->Close();
      server->Close();
    }
    done->Wait();
    server->Close();
    if (client_err || *server_err) {
      conn->Close();
      return client_err ? client_err : *server_err;
    }
    conn->SetDeadline(kNoDeadline);
    config_.Handler(ctx, net::NewCachedConn(conn, reader->TakeBuffered()), "");
    return Error();
  }

  RecordSplice splice(conn, reader, server, server_reader);
  if (config_.Version == 2) {
    struct Marks {
      explicit Marks(const std::string& password) : hash(password) {}
      std::mutex mu;
      RunningHmac hash;
      std::deque<Bytes> ends;
    };
    auto marks = std::make_shared<Marks>(config_.Password);
    auto first_data = splice.Run(
        [marks](ByteView record, Bytes& out) {
          out.assign(record.begin(), record.end());
          std::lock_guard lk(marks->mu);
          marks->hash.Update(record);
          marks->ends.push_back(marks->hash.Digest(kV2TagSize));
          if (marks->ends.size() > kV2Marks) marks->ends.pop_front();
        },
        [marks](ByteView record) {
          ByteView body = record.subspan(kHeaderSize);
          if (body.size() < kV2TagSize) return false;
          std::lock_guard lk(marks->mu);
          for (const Bytes& m : marks->ends)
            if (CRYPTO_memcmp(m.data(), body.data(), kV2TagSize) == 0) return true;
          return false;
        });
    if (!first_data) return Error();
    DataConnConfig d;
    d.reader = reader;
    d.first_read.assign(first_data->begin() + kHeaderSize + kV2TagSize, first_data->end());
    conn->SetDeadline(kNoDeadline);
    config_.Handler(ctx, std::make_shared<DataConn>(std::move(d)), "");
    return Error();
  }

  // Version 3: the ServerHello gives the random every mark is keyed by. A server that asks for
  // another key share first (HelloRetryRequest, whose random is a constant) has the exchange
  // relayed as it stands; the ServerHello answering the second hello gives the random.
  auto sh_record = server_reader->Next();
  if (!sh_record.ok()) {
    conn->Close();
    server->Close();
    return Error();
  }
  auto sh = ParseServerHelloRecord(*sh_record);
  bool forwarded = !conn->Write(*sh_record).err;
  if (forwarded && sh && sh->retry) {
    Bytes answer;
    forwarded = PassRetry(*reader, *server, *server_reader, *conn, answer);
    sh = forwarded ? ParseServerHelloRecord(answer) : std::nullopt;
    // A second retry ends the client's handshake: nothing to mark.
    if (sh && sh->retry) sh.reset();
  }
  if (!forwarded || !sh || (config_.StrictMode && !sh->tls13)) {
    // Strict mode takes no handshake server without TLS 1.3: the client meets it unmarked.
    if (forwarded) PlainRelay(conn, *reader, server, server_reader.get());
    conn->Close();
    server->Close();
    return Error();
  }
  struct Handshake {
    RunningHmac mac;
    Bytes key;
  };
  auto hs = std::make_shared<Handshake>(
      Handshake{SeededMac(password, sh->random, ""), XorKey(password, sh->random)});
  auto client_mac = std::make_shared<RunningHmac>(SeededMac(password, sh->random, "C"));
  auto first_data = splice.Run(
      [hs](ByteView record, Bytes& out) {
        if (record[0] != kApplicationData) {
          out.assign(record.begin(), record.end());
          return;
        }
        const size_t n = record.size() - kHeaderSize;
        out.resize(kHeaderSize + kTagSize + n);
        PutHeader(out.data(), kApplicationData, kTagSize + n);
        uint8_t* data = out.data() + kHeaderSize + kTagSize;
        std::memcpy(data, record.data() + kHeaderSize, n);
        XorWith(data, n, hs->key);
        hs->mac.Update(ByteView(data, n));
        hs->mac.DigestTo(out.data() + kHeaderSize, kTagSize);
      },
      [client_mac](ByteView record) {
        ByteView body = record.subspan(kHeaderSize);
        if (!client_mac->CheckTagged(body)) return false;
        client_mac->Update(body.subspan(0, kTagSize));
        return true;
      });
  if (!first_data) return Error();
  DataConnConfig d;
  d.reader = reader;
  d.read_mac = *client_mac;
  d.write_mac = SeededMac(password, sh->random, "S");
  d.first_read.assign(first_data->begin() + kHeaderSize + kTagSize, first_data->end());
  conn->SetDeadline(kNoDeadline);
  config_.Handler(ctx, std::make_shared<DataConn>(std::move(d)), user ? user->Name : "");
  return Error();
}

}  // namespace torvane::transport::shadowtls
