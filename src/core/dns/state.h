#pragma once
// What the DNS layer keeps for one core: its enhancer, the resolvers of its configuration, the
// service that answers its DNS listeners and TUN, and how its upstreams dial through its tunnel.
// A core installs its own (see hub::Core) and SetEnhancer, SetResolvers, SetService and
// SetDialerFactory act on the running core's; a process without a core gets one made at first
// use.
#include <memory>
#include <mutex>

#include "core/common/utils/current.h"
#include "core/dns/enhancer.h"
#include "core/dns/resolver.h"
#include "core/dns/service.h"

namespace torvane::dns {

struct State {
  std::mutex mu;  // short sections only: values are copied out before they are used
  EnhancerPtr enhancer;
  Resolvers resolvers;
  ServicePtr service;
  DialerFactory dialer_factory;
};

std::shared_ptr<State> NewState();
utils::CurrentSlot<State>& StateSlot();

}  // namespace torvane::dns
