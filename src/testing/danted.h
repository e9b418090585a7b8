#pragma once
// danted, the SOCKS server the tests use as a real peer, set up on loopback.
#include <string>

#include "testing/peer.h"

namespace torvane::testing {

// Prepares `peer` to run danted on 127.0.0.1 with CONNECT and UDP ASSOCIATE for loopback
// clients, and gives the command to Start it with. Without a user it asks for no
// authentication. With one it uses the "username" method, which checks system accounts: the
// account goes into a passwd and a shadow file of the peer's own that are mounted over the
// system's in a namespace only danted sees (Peer::Overlay, which needs CanIsolate()), so the
// host's accounts are never touched. danted logs to "danted.log" in the peer's folder, with a line
// for each session it opens and ends.
Peer::Command Danted(Peer& peer, const std::string& user = "", const std::string& password = "");

}  // namespace torvane::testing
