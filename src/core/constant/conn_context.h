#pragma once
// The context of one accepted stream connection, as the tunnel handles it.
#include <memory>

#include "core/common/utils/uuid.h"

namespace torvane::net {
class BufferedConn;
}  // namespace torvane::net

namespace torvane::constant {

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

class ConnContext {
 public:
  virtual ~ConnContext() = default;
  // The accepted connection, readable through a peek buffer.
  virtual const std::shared_ptr<net::BufferedConn>& Conn() const = 0;
  // A random id of the connection.
  virtual const utils::UUID& ID() const = 0;
  virtual const MetadataPtr& Metadata() const = 0;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

}  // namespace torvane::constant
