#pragma once
// The tunnel's UDP session table: one packet sender per local source, and, for listeners that
// answer from per-remote local sockets (transparent proxying), those sockets and their creation
// locks. Guarded by one mutex; sessions are created and removed far less often than datagrams
// flow, and datagrams never touch the table once their session exists.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/constant/tunnel.h"

namespace torvane::tunnel {

class NatTable final : public constant::NatTable {
 public:
  bool AddForLocalConn(std::string_view local, std::string_view remote,
                       net::PacketConnPtr conn) override;
  void Delete(std::string_view key) override;
  void DeleteForLocalConn(std::string_view local, std::string_view remote) override;
  void DeleteLockForLocalConn(std::string_view local, std::string_view key) override;
  net::PacketConnPtr GetForLocalConn(std::string_view local, std::string_view remote) override;
  // maker runs under the table's lock, so that it runs once per new key; it must not use the table.
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) override;
  std::pair<std::shared_ptr<Signal>, bool> GetOrCreateLockForLocalConn(
      std::string_view local, std::string_view key) override;
  void RangeForLocalConn(
      std::string_view local,
      const std::function<bool(std::string_view, const net::PacketConnPtr&)>& visit) override;
  // Whether a session is stored under key, and how many are (diagnostics and tests).
  bool Contains(std::string_view key);
  size_t Size();

 private:
  struct Entry {
    constant::PacketSenderPtr sender;
    std::map<std::string, net::PacketConnPtr, std::less<>> localConns;
    std::map<std::string, std::shared_ptr<Signal>, std::less<>> locks;
  };
  Entry* Find(std::string_view key);

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> mapping_;
};

}  // namespace torvane::tunnel
