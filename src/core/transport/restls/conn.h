#pragma once
// The Restls stream after the handshake, at either end: data in records behind the auth
// header (records.h), the client's first records sized by its script. A record that asks for
// answers (command "response n") is answered with n records: the data written next, or records
// of padding alone when there is none at hand.
#include <atomic>
#include <memory>
#include <vector>

#include "core/transport/restls/records.h"
#include "core/transport/restls/script.h"
#include "core/transport/shadowtls/record_conn.h"

namespace torvane::tls {
class Conn;
}

namespace torvane::transport::restls {

struct ConnConfig {
  std::shared_ptr<shadowtls::RecordReader> reader;  // reads the connection beneath
  KeyPtr key;
  Bytes server_random;
  bool client = true;
  // Client: its Finished record, covered by the tag of its first record; and the sizes of
  // its first records.
  Bytes finished_record;
  std::vector<ScriptStep> script;
  // Client: records of the handshake's session that may come before the server's first
  // (TLS 1.3 tickets) are handed to it.
  std::shared_ptr<tls::Conn> leftover_session;
  // Server: the client's first record (already seen to authenticate) and the Finished record
  // its tag covers.
  Bytes first_record;
};

class Conn final : public shadowtls::RecordConn {
 public:
  explicit Conn(ConnConfig config);

  net::IoResult Write(std::span<const uint8_t> p) override;

 private:
  Error NextData(ByteView& data, bool read) override;
  // Under write_mu_: seals one record (the next script step's size, when there is one).
  size_t SealNext(ByteView data, Bytes& out);
  // Sends the answers owed, unless a writer holds the write side (it sends them then).
  void SendOwed();
  Error SendOwedLocked();  // under write_mu_

  ConnConfig c_;
  // read side, under the read lock
  Opener opener_;
  Bytes read_extra_;  // server: the client's Finished record, for its first record
  Bytes held_;        // server: the client's first record while it is read
  // write side, under write_mu_
  Sealer sealer_;
  size_t step_ = 0;
  Error write_err_;
  std::atomic<uint32_t> owed_{0};
};

}  // namespace torvane::transport::restls
