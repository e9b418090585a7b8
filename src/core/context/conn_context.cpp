/*
 * Builds the record of an accepted connection, taking over the connection and wrapping it in a
 * buffered one.
 */
#include "core/context/conn_context.h"

namespace torvane::context {

Result<ConnContextPtr> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(utils::NewFastUUIDV4(), std::move(metadata),
                                       net::NewBufferedConn(std::move(conn)));
}

}  // namespace torvane::context
