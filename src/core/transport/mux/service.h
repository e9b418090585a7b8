#pragma once
// The server side of multiplexed sessions: a protocol server that found the session
// destination hands the stream here; the service reads the preamble, runs the session and
// hands each inner stream or packet flow, with its own destination, to the callbacks.
#include <functional>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/transport/mux/client.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::mux {

struct ServiceOptions {
  bool Padding = false;  // refuse clients that do not pad
  BrutalSettings Brutal;
};

struct ServiceHandler {
  // An inner stream to destination; the callee owns it.
  std::function<void(net::ConnPtr, const socks5::Addr& destination)> Stream;
  // An inner packet flow; the callee serves it until it ends (the call may block).
  std::function<void(net::PacketConnPtr, const socks5::Addr& destination)> Packet;
};

extern const Error ErrPaddingRequired;  // "mux: padding required"
extern const Error ErrNestedSession;    // "mux: nested session refused"

// Serves the session on carrier until it ends; carrier is closed then. Each inner stream is
// handled in a task of its own; its request must arrive within 60 s.
Error ServeSession(net::ConnPtr carrier, const ServiceOptions& options,
                   const ServiceHandler& handler);

}  // namespace torvane::transport::mux
