#pragma once
// The copy routine that relays use, and the half-close helper.
//
// Copy looks through wrapper chains: it first hands on the bytes that layers in front of the
// source still hold (ReadCached, outermost first), then reads from the innermost layer reachable
// through ReaderReplaceable and writes to the innermost layer reachable through
// WriterReplaceable, stepping further in when a layer that said it may become replaceable
// (ReaderPossiblyReplaceable, WriterPossiblyReplaceable) has become so. A layer that only
// counts (CountsOnly: the connection statistics) is stepped past too and told what moved. When both
// ends are plain stream sockets of this library, bytes move with splice() through a pooled pipe,
// never entering user space; otherwise a pooled buffer carries them (64 KiB while bytes keep
// coming). A copy that waits for its source holds no buffer when the source is a plain socket and a
// 4 KiB one otherwise. Deadlines and Close from other threads end a copy on any path as they end a
// read or a write.
#include <cstdint>

#include "core/common/net/conn.h"

namespace torvane::net {

// Copies src to dst until src ends (no error) or a read or write fails (that error, as the read
// or write reported it). Returns the count written to dst; `written`, when given, receives that
// count on failure too.
Result<int64_t> Copy(const ConnPtr& dst, const ConnPtr& src, int64_t* written = nullptr);

// Shuts the write side of c: on the first layer of c's chain (following Upstream) that can
// half-close; when none can, c is closed completely.
Error CloseWrite(const ConnPtr& c);

// How many copies have moved bytes with splice() since start (diagnostics and tests).
uint64_t SpliceCopyCount();

// Bytes of buffer storage that running copies hold now (diagnostics and tests).
int64_t CopyBufferBytesHeld();

// The error of a reader that keeps returning neither bytes nor an error.
extern const Error ErrNoProgress;  // "multiple Read calls return no data or error"

}  // namespace torvane::net
