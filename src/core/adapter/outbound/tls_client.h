#pragma once
// The adapters reach the TLS client of component/tls under their own namespace.
#include "core/component/tls/tls_client.h"

namespace torvane::adapter::outbound {

using tls::NegotiatedProtocol;
using tls::NewTLSClientConfig;
using tls::TLSClientConfig;
using tls::TLSClientConfigPtr;
using tls::TLSClientHandshake;
using tls::TLSClientOptions;

}  // namespace torvane::adapter::outbound
