#pragma once
// The record of one tracked connection, as the control API lists it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/common/utils/uuid.h"
#include "core/constant/metadata.h"
#include "core/constant/records.h"

namespace torvane::tunnel::statistic {

struct TrackerInfo {
  utils::UUID UUID;                             // "id"
  constant::MetadataPtr Metadata;               // "metadata"
  std::atomic<int64_t> UploadTotal{0};          // "upload"
  std::atomic<int64_t> DownloadTotal{0};        // "download"
  std::chrono::system_clock::time_point Start;  // "start"
  constant::Chain Chain;                        // "chains"
  constant::Chain ProviderChain;                // "providerChains", null when empty
  std::string Rule;                             // "rule"
  std::string RulePayload;                      // "rulePayload"

  Json ToJson() const;
};

}  // namespace torvane::tunnel::statistic
