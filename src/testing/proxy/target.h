#pragma once
// For tests: the metadata of a connection or session to a destination "host:port".
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "core/constant/metadata.h"

namespace torvane::testing {

inline constant::MetadataPtr Target(std::string_view hostport,
                                    constant::NetWork network = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  EXPECT_FALSE(m->SetRemoteAddress(hostport));
  return m;
}

}  // namespace torvane::testing
