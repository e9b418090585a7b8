#pragma once
// A Restls front for tests (no packaged peer speaks Restls): it relays a real TLS server's
// handshake, checks the client's session id, marks the server's first protected record for a
// client that proved the password, and switches to its own records on the client's first
// authenticated record. Everyone else is relayed to the real server for good.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/common/net/socket.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/messages.h"
#include "core/transport/restls/conn.h"
#include "core/transport/restls/records.h"

namespace torvane::transport::restls::fixture {

using Handler = std::function<void(net::ConnPtr)>;

class Front {
 public:
  // Relays handshakes to 127.0.0.1:site_port; each stream it unwraps goes to handler (which
  // runs on the connection's own thread).
  Front(std::string password, uint16_t site_port, Handler handler)
      : state_(std::make_shared<State>()) {
    state_->key = std::make_shared<const Key>(password);
    state_->site_port = site_port;
    state_->handler = std::move(handler);
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    accept_ = std::thread([ln = ln_, state = state_] {
      for (;;) {
        auto c = ln->Accept();
        if (!c.ok()) return;
        std::thread([state, c = *c] { Serve(state, c); }).detach();
      }
    });
  }
  ~Front() {
    ln_->Close();
    accept_.join();
  }
  std::string Address() const { return ln_->Address().String(); }
  uint16_t Port() const { return ln_->Address().AddrPort().Port(); }
  int Switched() const { return state_->switched.load(); }
  int Relayed() const { return state_->relayed.load(); }

 private:
  struct State {
    KeyPtr key;
    uint16_t site_port = 0;
    Handler handler;
    std::atomic<int> switched{0}, relayed{0};
  };

  static ByteView ListBody(const tls::Extension* e) {
    if (!e || e->data.size() < 2) return {};
    const size_t len = static_cast<size_t>(e->data[0]) << 8 | e->data[1];
    return e->data.subspan(2, std::min(len, e->data.size() - 2));
  }

  static void Serve(std::shared_ptr<State> st, net::ConnPtr client) {
    auto site = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(st->site_port));
    if (!site.ok()) {
      client->Close();
      return;
    }
    net::ConnPtr server = *site;
    auto cr = std::make_shared<shadowtls::RecordReader>(client);
    auto hello_rec = cr->Next();
    if (!hello_rec.ok()) {
      client->Close();
      server->Close();
      return;
    }
    const Bytes hello(hello_rec->begin(), hello_rec->end());
    // What the hello claims: the TLS 1.3 proof now, the TLS 1.2 one half now, half with the
    // ClientKeyExchange.
    bool auth13 = false, ticket12 = false;
    Bytes session_id;
    uint8_t type = 0;
    ByteView body;
    if (hello.size() > kHeaderSize &&
        tls::SplitMessage(ByteView(hello).subspan(kHeaderSize), type, body)) {
      if (auto h = tls::ParseClientHello(body); h.ok() && h->session_id.size() == 32) {
        session_id.assign(h->session_id.begin(), h->session_id.end());
        Bytes m13 =
            st->key->Mac({ListBody(tls::FindExtension(h->extensions, tls::ext::kKeyShare)),
                          ListBody(tls::FindExtension(h->extensions, tls::ext::kPreSharedKey))});
        auth13 = std::equal(m13.begin(), m13.begin() + 16, session_id.begin());
        const tls::Extension* t = tls::FindExtension(h->extensions, tls::ext::kSessionTicket);
        Bytes m12 = st->key->Mac({t ? t->data : ByteView()});
        ticket12 = std::equal(m12.begin(), m12.begin() + 16, session_id.begin() + 16);
      }
    }
    server->Write(hello);

    struct Shared {
      std::mutex mu;
      Bytes random;  // ServerRandom, once the ServerHello passed
      bool tls13 = false;
      bool marked = false;
    };
    auto sh = std::make_shared<Shared>();
    std::atomic<bool> auth12{false}, switched{false};
    // The server's records to the client, the first protected one marked for a client that
    // proved the password.
    std::thread from_server([&, sh] {
      shadowtls::RecordReader sr(server);
      bool after_ccs = false, first_done = false;
      for (;;) {
        auto r = sr.Next();
        if (!r.ok() || switched.load()) break;
        Bytes rec(r->begin(), r->end());
        bool have_random = false;
        {
          std::lock_guard lk(sh->mu);
          have_random = !sh->random.empty();
        }
        if (!have_random) {
          auto info = shadowtls::ParseServerHelloRecord(rec);
          if (auto random = ServerRandomOf(rec); random && info) {
            std::lock_guard lk(sh->mu);
            sh->random = std::move(*random);
            sh->tls13 = info->tls13;
          }
        } else if (!first_done && rec[0] == shadowtls::kChangeCipherSpec) {
          after_ccs = true;
        } else if (!first_done && (after_ccs || rec[0] == shadowtls::kApplicationData)) {
          first_done = true;
          std::lock_guard lk(sh->mu);
          if (sh->tls13 ? auth13 : auth12.load() && ticket12) {
            rec = Marked(rec, MarkOf(*st->key, sh->random));
            sh->marked = true;
          }
        }
        if (client->Write(rec).err) break;
      }
      if (!switched.load()) client->CloseWrite();
    });

    Bytes previous;  // the client's last protected record: its Finished, at the switch
    bool client_ccs = false;
    for (;;) {
      auto r = cr->Next();
      if (!r.ok()) break;
      Bytes rec(r->begin(), r->end());
      Bytes random;
      bool marked = false;
      {
        std::lock_guard lk(sh->mu);
        random = sh->random;
        marked = sh->marked;
      }
      if (rec[0] == shadowtls::kHandshake && !client_ccs && rec.size() > kHeaderSize + 4 &&
          rec[kHeaderSize] == 16 && session_id.size() == 32) {
        // ClientKeyExchange (TLS 1.2): the ECDHE public behind its length byte.
        ByteView pub = ByteView(rec).subspan(kHeaderSize + 4);
        if (!pub.empty() && pub[0] == pub.size() - 1) {
          Bytes m = st->key->Mac({pub.subspan(1)});
          auth12 = std::equal(m.begin(), m.begin() + 16, session_id.begin());
        }
      }
      if (marked && rec[0] == shadowtls::kApplicationData && !previous.empty()) {
        Opener probe(st->key, random, true);
        if (probe.Open(ByteView(rec).subspan(kHeaderSize), previous).ok()) {
          switched = true;
          server->Close();
          from_server.join();
          ++st->switched;
          ConnConfig c;
          c.reader = cr;
          c.key = st->key;
          c.server_random = random;
          c.client = false;
          c.finished_record = previous;
          c.first_record = rec;
          st->handler(std::make_shared<Conn>(std::move(c)));
          return;
        }
      }
      if (rec[0] == shadowtls::kChangeCipherSpec)
        client_ccs = true;
      else if (client_ccs || rec[0] == shadowtls::kApplicationData)
        previous = rec;
      if (server->Write(rec).err) break;
    }
    ++st->relayed;
    server->CloseWrite();
    from_server.join();
    client->Close();
    server->Close();
  }

  std::shared_ptr<State> state_;
  net::ListenerPtr ln_;
  std::thread accept_;
};

}  // namespace torvane::transport::restls::fixture
