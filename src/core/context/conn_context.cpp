#include "core/context/conn_context.h"

namespace torvane::context {

Result<ConnContextPtr> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  auto id = utils::NewUUIDV4();
  if (!id.ok()) return id.error();
  return std::make_shared<ConnContext>(*id, std::move(metadata), net::NewBufferedConn(std::move(conn)));
}

}  // namespace torvane::context
