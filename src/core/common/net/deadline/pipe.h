#pragma once
// `Pipe`: an in-memory pair of connected stream connections with real read and write deadlines,
// used to hand connections to the tunnel from inside the process. Each write is handed to the
// peer's reads directly (no buffering): a write returns once readers have taken all its bytes,
// the peer end is closed, or the write deadline passes. An empty write returns at once: it has
// nothing to hand over and does not wait for a reader.
//
// Errors: a read on an end whose peer is closed gives errors::EOF_; an operation on a closed
// end (or a write to a closed peer) gives errors::ClosedPipe; a deadline gives a network
// operation error "read pipe: i/o timeout" (or "write pipe: ...") that reports a timeout.
#include <memory>
#include <utility>

#include "core/common/net/conn.h"

namespace torvane::net::deadline {

std::pair<net::ConnPtr, net::ConnPtr> Pipe();
// A Pipe whose ends also close one direction at a time: CloseWrite on one end gives the other
// end's reads errors::EOF_ while it can still write back; CloseReadPipe on one end fails the other
// end's writes with errors::ClosedPipe. Close does both.
std::pair<net::ConnPtr, net::ConnPtr> PipeWithHalfClose();
// The read-side half close of an end of PipeWithHalfClose; errors::Unsupported for anything else.
Error CloseReadPipe(net::Conn& conn);
// Whether conn is one end of a Pipe.
bool IsPipe(const net::Conn* conn);

// One direction of a Pipe, for a producer inside the process that hands bytes to one reader (a
// multiplexed stream's receive side): the same hand-to-hand writes, with an error per side that
// closing stores and the other side then reports.
//
// A read after the writer closed gives the writer's close error (errors::EOF_ when none was
// given); a read after the reader closed gives errors::ClosedPipe. A write after the reader closed
// gives the reader's close error (errors::ClosedPipe when none was given); a write after the
// writer closed gives errors::ClosedPipe. Deadlines give errors::Timeout ("i/o timeout"). Setting
// a deadline once either side is closed fails with errors::ClosedPipe.
//
// The producer hands a write over and waits; the reader takes it and goes on with it (a relay
// writes it to a socket) before it reads again. A take that empties the write therefore wakes the
// producer onto the reader's worker, where it runs as soon as the reader waits again: the two
// take turns on one core, as a plain relay's one task would, instead of each hand-off waking an
// idle worker (an eventfd write, an epoll return, a context switch, and the contention of two
// cores on the wake-up's locks) for the producer to go on a moment sooner.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  virtual IoResult Read(std::span<uint8_t> p) = 0;
  virtual Error Close() = 0;  // CloseWithError with none
  virtual Error CloseWithError(Error err) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
};
class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  virtual IoResult Write(std::span<const uint8_t> p) = 0;
  // One write of the parts one after another: one hand-off, reads take across the parts.
  virtual IoResult WriteParts(std::span<const std::span<const uint8_t>> parts) = 0;
  virtual Error Close() = 0;  // CloseWithError with none
  virtual Error CloseWithError(Error err) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> HalfPipe();

}  // namespace torvane::net::deadline
