#pragma once
// The stream of versions 2 and 3 after the switch, at either end: data in application-data
// records. Version 3 opens every record with a 4-byte tag from a running HMAC-SHA1 per
// direction (fed the data, then the tag itself); a record whose tag does not check ends the
// stream with alert bad_record_mac. Version 2 carries the data bare, the client's first record
// behind the 8-byte mark of the handshake.
#include <memory>
#include <optional>

#include "core/transport/shadowtls/record_conn.h"

namespace torvane::tls {
class Conn;
}

namespace torvane::transport::shadowtls {

struct DataConnConfig {
  std::shared_ptr<RecordReader> reader;  // reads the connection the records travel on
  std::optional<RunningHmac> write_mac;  // version 3: tags written records
  std::optional<RunningHmac> read_mac;   // version 3: checks the tags of records read
  // Version 3 client: records the front marked for the handshake (left over from it) are
  // dropped while they come.
  std::optional<RunningHmac> leftover_mac;
  // Version 2 client: records that open under the handshake's session (tickets sent late) are
  // handed to it until the first data record.
  std::shared_ptr<tls::Conn> leftover_session;
  Bytes first_write_prefix;  // version 2 client: the mark before the first data
  Bytes first_read;          // data already taken from the first record (the front's switch)
};

class DataConn final : public RecordConn {
 public:
  explicit DataConn(DataConnConfig config);

  net::IoResult Write(std::span<const uint8_t> p) override;

 private:
  Error NextData(ByteView& data, bool read) override;

  DataConnConfig c_;
  Error write_err_;  // under write_mu_
};

}  // namespace torvane::transport::shadowtls
