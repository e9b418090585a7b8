#pragma once
// The stream of versions 2 and 3 after the switch, at either end: data in application-data
// records. Version 3 opens every record with a 4-byte tag from a running HMAC-SHA1 per
// direction (fed the data, then the tag itself); a record whose tag does not check ends the
// stream with alert bad_record_mac. Version 2 carries the data bare, the client's first record
// behind the 8-byte mark of the handshake.
//
// Version 3 writes behind: a write lays its data out in records and queues them (eight batches
// of 64 KiB at most; a full queue lets the write go on once four have gone), and a task of the
// stream's own computes their tags and writes them, so that the running HMAC of a busy stream runs
// beside the work that feeds it (sealing the Shadowsocks chunks) instead of after it. A write error
// reaches the next write; CloseWrite sends what is queued first; Close lets the task finish what is
// queued (within kDrainTimeout) before the connection beneath is closed.
#include <memory>
#include <optional>

#include "core/transport/shadowtls/record_conn.h"

namespace torvane::tls {
class Conn;
}

namespace torvane::transport::shadowtls {

// How long a closed version 3 stream may take to send what it had queued.
inline constexpr Duration kDrainTimeout = std::chrono::seconds(5);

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
  ~DataConn() override;

  net::IoResult Write(std::span<const uint8_t> p) override;
  // Waits until what was written has gone to the connection beneath; the first write error.
  Error Flush();
  Error Close() override;
  Error CloseWrite() override;
  Error SetDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 private:
  struct Behind;
  Error NextData(ByteView& data, bool read) override;
  // Writes an alert unless a write is in progress (then the stream just ends).
  void TryAlert();

  DataConnConfig c_;
  Error write_err_;                 // under write_mu_ (version 2)
  std::shared_ptr<Behind> behind_;  // version 3
};

}  // namespace torvane::transport::shadowtls
