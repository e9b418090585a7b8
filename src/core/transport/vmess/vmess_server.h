#pragma once
// The VMess service: the server side of the protocol. It holds the user table (UUID text, or
// any word standing for its version-5 UUID), reads a client's request header in the AEAD form
// or, for users with alter IDs, the legacy form, checks its time against the clock and refuses
// a header seen before, then hands out the decrypted stream (or datagram flow) with the
// destination and the user's name. The legacy keys (HMAC-MD5 of every second within two
// minutes of now, for the user id and each alter ID) are renewed every 10 s by a background
// task while one user has alter IDs.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/signal.h"
#include "core/transport/vmess/vmess_client.h"

namespace torvane::transport::vmess {

extern const Error ErrUnknownUser;     // "vmess: invalid user"
extern const Error ErrReplayed;        // "vmess: replayed request"
extern const Error ErrBadTimestamp;    // "vmess: timestamp out of range"
extern const Error ErrInvalidRequest;  // "vmess: invalid request header"

// How far a client's clock may be from ours, and how long a seen header is remembered.
inline constexpr std::chrono::seconds kTimeWindow{120};
inline constexpr std::chrono::seconds kLegacyRenewal{10};

// One accepted request.
struct Accepted {
  std::string user;
  uint8_t command = kCommandTCP;
  Destination destination;
  // The decrypted stream. For command 2 each read gives one whole datagram and each write
  // sends one.
  net::ConnPtr conn;
};

// The plain request header as a whole (the AEAD form's sealed content): the request, or
// ErrInvalidRequest for a wrong version, security, command, address or checksum, or a header
// with bytes left over.
Result<Request> DecodeRequest(std::span<const uint8_t> plain);

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Service(Clock now = std::chrono::system_clock::now);
  ~Service();

  // Replaces the user table; the three lists are of one length.
  Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                    const std::vector<int>& alter_ids);
  // Starts the legacy key renewal when some user has alter IDs.
  Error Start();
  // Stops the renewal task.
  void Close();

  // Reads and checks the request header on conn (the caller bounds the time it may take).
  Result<Accepted> Accept(net::ConnPtr conn);

  struct User {
    std::string name;
    Bytes16 id{};
    Bytes16 cmd_key{};
    Bytes16 auth_key{};  // the AES key of the AEAD auth id
    std::vector<Bytes16> alter_ids;
  };

 private:
  struct LegacyHit {
    size_t user = 0;
    int64_t time = 0;
  };
  void RenewLegacy();
  bool Remember(const Bytes16& auth);
  int64_t NowSeconds() const;

  Clock now_;
  std::mutex mu_;
  std::vector<User> users_;
  std::map<Bytes16, LegacyHit> legacy_;  // HMAC of a second -> who and which second
  std::map<Bytes16, int64_t> seen_;      // headers seen, with the time they were seen
  int64_t seen_swept_ = 0;
  std::shared_ptr<Signal> stop_;
  bool running_ = false;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace torvane::transport::vmess
