#pragma once
// The construction texts of a proxy kind, as a table: each case adds keys to the base keys.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"

namespace torvane::adapter::outbound {

struct ConstructionCase {
  std::string yaml;   // the keys added to the base ones
  std::string error;  // empty: the text makes an adapter; else a part of the failure's text
};

// "{base, yaml}" of each case makes an adapter of type that carries UDP over TCP, or fails
// with its error.
inline void ExpectConstructionCases(const std::string& base, constant::AdapterType type,
                                    const std::vector<ConstructionCase>& cases) {
  for (const ConstructionCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto node = yaml::Parse("{" + base + ", " + c.yaml + "}");
    ASSERT_TRUE(node.ok());
    auto p = ParseProxy(*node);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ((*p)->Type(), type);
      EXPECT_TRUE((*p)->SupportUOT());
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_NE(p.error().Text().find(c.error), std::string::npos) << p.error().Text();
    }
  }
}

// With the keys of each case added to base, the adapter's UDP goes over XUDP or not.
inline void ExpectXUDPCases(const std::string& base,
                            const std::vector<std::pair<std::string, bool>>& cases) {
  for (const auto& [keys, xudp] : cases) {
    SCOPED_TRACE(keys);
    auto p = ParseProxy(*yaml::Parse("{" + base + ", " + keys + "}"));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ((*p)->ProxyInfo().XUDP, xudp);
  }
}

}  // namespace torvane::adapter::outbound
