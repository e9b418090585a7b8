#pragma once
// The context record of one accepted stream connection, as the tunnel handles it.
#include <memory>

#include "core/common/net/bufconn.h"
#include "core/common/utils/uuid.h"
#include "core/constant/conn_context.h"
#include "core/constant/metadata.h"

namespace torvane::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(utils::UUID id, constant::MetadataPtr metadata, net::BufferedConnPtr conn)
      : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

  const net::BufferedConnPtr& Conn() const override { return conn_; }
  const utils::UUID& ID() const override { return id_; }
  const constant::MetadataPtr& Metadata() const override { return metadata_; }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  net::BufferedConnPtr conn_;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

// A context for an accepted connection with a fresh random id; the connection is read through
// a peek buffer. Fails only when the system's random source does.
Result<ConnContextPtr> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

}  // namespace torvane::context
