#pragma once
// The DTLS channel beside the CSTP channel: DTLS 1.2 (OpenSSL) over UDP to the gateway,
// resuming the session the tunnel reply named (its identifier from "X-DTLS-Session-ID", its
// master secret the one the client sent), with one cipher suite and no extended master secret.
// While it is up the adapter's packets go here; when it fails or the gateway ends it, traffic
// goes back to CSTP. Its end never ends the tunnel.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sslvpn/session/session.h"

namespace torvane::sslvpn::vpn {

struct Client;

// The suite code to offer for the gateway's pick ("AES128-GCM-SHA256" is 0x009C; unknown texts
// give 0xC02B).
uint16_t DtlsCipherSuite(const std::string& text);

// The session identifier from hexadecimal, two digits a byte, stopping at the first faulty pair.
std::vector<uint8_t> DecodeSessionId(const std::string& hex);

enum class DatagramAction { kDeliver, kAnswerDpd, kDpdResponse, kEnd, kIgnore };
// What a datagram from the gateway asks for; kDeliver's packet is the bytes after the type
// byte. An empty datagram is ignored.
DatagramAction ClassifyDatagram(std::span<const uint8_t> datagram);

// Runs the channel for the tunnel of cs until it ends.
void DtlsChannel(Client& c, session::ConnSessionPtr cs);

}  // namespace torvane::sslvpn::vpn
