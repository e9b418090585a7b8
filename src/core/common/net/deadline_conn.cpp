/*
 * Returns a connection unchanged when it, or the reader found by following replaceable wrappers
 * upstream, is a pipe end or already emulated, and otherwise wraps the whole connection, not the
 * inner reader.
 */
#include "core/common/net/deadline_conn.h"

#include "core/common/net/deadline/conn.h"
#include "core/common/net/deadline/pipe.h"

namespace torvane::net {

namespace {

bool HasDeadlines(const Conn* c) { return deadline::IsPipe(c) || deadline::IsConn(c); }

}  // namespace

ConnPtr NewDeadlineConn(ConnPtr conn) {
  if (HasDeadlines(conn.get())) return conn;
  ConnPtr reader = conn;
  while (reader->ReaderReplaceable()) {
    ConnPtr up = reader->Upstream();
    if (!up) break;
    reader = std::move(up);
  }
  if (HasDeadlines(reader.get())) return conn;
  return deadline::NewConn(std::move(conn));
}

}  // namespace torvane::net
