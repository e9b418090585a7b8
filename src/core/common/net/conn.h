#pragma once
// The stream and packet connection contracts that every socket, wrapper and transport derives
// from. Calls block the calling task; a deadline set from any thread wakes a call blocked on it
// with errors::Timeout ("i/o timeout"), and Close from any thread ends a blocked call with
// errors::NetClosing ("use of closed network connection"). A read at end of stream returns 0
// bytes and errors::EOF_. A zero deadline (kNoDeadline) clears it.
//
// Wrappers take part in the capability protocol below so that a copier can look through them:
// `Upstream` gives the inner object, `ReaderReplaceable`/`WriterReplaceable` say that the
// wrapper adds nothing in that direction (so the inner object may be used directly), and
// `ReadCached` hands out, once, bytes the wrapper holds ahead of the stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane::net {

// The count moved and the error, as read and write report them: n > 0 with an error is possible.
struct IoResult {
  size_t n = 0;
  Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual IoResult Read(std::span<uint8_t> p) = 0;
  virtual IoResult Write(std::span<const uint8_t> p) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;

  // --- capability protocol; the defaults mean "not offered" ---
  virtual std::shared_ptr<Conn> Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // The same for the write side: a layer that may stop changing what is written later (a flow
  // that switches to the connection beneath it), so a copy checks WriterReplaceable again.
  virtual bool WriterPossiblyReplaceable() const { return false; }
  // A layer that only counts the bytes passing through it (statistics), changing and holding
  // none: a copy may step past it, and then tells it what moved through it: CountRead with
  // bytes read through it once they reached the copy's destination, CountWrite with bytes
  // written through it.
  virtual bool CountsOnly() const { return false; }
  virtual void CountRead(int64_t n) {}
  virtual void CountWrite(int64_t n) {}
  // Bytes held ahead of the stream, handed out once; empty when none are held.
  virtual std::vector<uint8_t> ReadCached() { return {}; }
  // Waits, without reading, until a Read would not wait: bytes, the end of the stream or an
  // error are there (a read deadline or Close ends the wait with its error).
  // errors::Unsupported when this layer cannot tell without reading: only a plain socket and
  // layers whose reads go straight to the layer below, holding nothing of their own, offer it.
  // A copy waits so for a quiet source without holding a buffer.
  virtual Error WaitReadable() { return errors::Unsupported; }
  // Write-side half close, where this layer can do it.
  virtual bool CanCloseWrite() const { return false; }
  virtual Error CloseWrite() { return errors::Unsupported; }
  // Whether this layer still has to send its protocol handshake (it is an early connection).
  virtual std::optional<bool> NeedHandshake() const { return std::nullopt; }
  // The system socket when this layer is a plain socket; -1 otherwise.
  virtual int SystemFd() const { return -1; }
  // Runs fn with the system descriptor held in use, so that a racing Close cannot close it (and
  // the system hand its number to another socket) while fn works on it. False, without calling
  // fn, when there is none: not a system socket, or closed.
  virtual bool WithSystemFd(const std::function<void(int)>& fn) const {
    int fd = SystemFd();
    if (fd < 0) return false;
    fn(fd);
    return true;
  }
};
using ConnPtr = std::shared_ptr<Conn>;

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into p; `from` receives the sender. A socket drops a datagram longer than p
  // and reads the next one instead of handing on a cut one.
  virtual IoResult ReadFrom(std::span<uint8_t> p, Addr& from) = 0;
  virtual IoResult WriteTo(std::span<const uint8_t> p, const Addr& to) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;

  virtual std::shared_ptr<PacketConn> Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual int SystemFd() const { return -1; }
  // Runs fn with the system descriptor held in use, so that a racing Close cannot close it (and
  // the system hand its number to another socket) while fn works on it. False, without calling
  // fn, when there is none: not a system socket, or closed.
  virtual bool WithSystemFd(const std::function<void(int)>& fn) const {
    int fd = SystemFd();
    if (fd < 0) return false;
    fn(fd);
    return true;
  }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; errors::NetClosing after Close (from any thread).
  virtual Result<ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr Address() const = 0;
  virtual int SystemFd() const { return -1; }
  // Runs fn with the system descriptor held in use, so that a racing Close cannot close it (and
  // the system hand its number to another socket) while fn works on it. False, without calling
  // fn, when there is none: not a system socket, or closed.
  virtual bool WithSystemFd(const std::function<void(int)>& fn) const {
    int fd = SystemFd();
    if (fd < 0) return false;
    fn(fd);
    return true;
  }
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace torvane::net
