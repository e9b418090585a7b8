#pragma once
// Test fixtures of the adapter tests: HTTP answers and a UDP echo, beside the shared test
// support (loopback servers, peers, ports, byte helpers), which this namespace also offers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/common/net/socket.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/server.h"
#include "testing/udp_echo.h"

namespace torvane::adapter::testing {

using namespace torvane::testing;  // NOLINT: the shared helpers, as testing::X in the adapter tests

// Answers each request head with `status_line` (e.g. "200 OK") and no body, keeping the
// connection for further requests unless `close_after` answers were sent; `proto` begins the
// status line.
inline std::function<void(net::ConnPtr)> ServeStatus(std::string status_line, int close_after = 0,
                                                     std::string proto = "HTTP/1.1") {
  return [status_line, close_after, proto](net::ConnPtr c) {
    int answered = 0;
    std::string pending;
    uint8_t buf[2048];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        auto r = c->Read(buf);
        pending.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) {
          c->Close();
          return;
        }
      }
      pending.erase(0, end + 4);
      std::string resp = proto + " " + status_line + "\r\nContent-Length: 0\r\n\r\n";
      if (c->Write(Bytes(resp)).err) break;
      if (close_after > 0 && ++answered >= close_after) break;
    }
    c->Close();
  };
}

}  // namespace torvane::adapter::testing
