/*
 * Turns QUIC transport parameters into their wire form and back: a run of entries, each a varint
 * id, a varint length and a value. Encode writes the entries in ascending id order and leaves out
 * unset options and values equal to the protocol's defaults. Decode takes entries in whatever
 * order they come, checks each value as it is read, and checks last that the required connection
 * IDs were there. The two share only the id table, so a new parameter needs an entry there and a
 * branch in both.
 */
#include "core/transport/quic/transport_params.h"

#include <cstring>
#include <set>

namespace torvane::transport::quic {

namespace {

// Unscoped, so that the ids pass as plain integers to the Put helpers and serve as case labels for
// the id Decode reads.
enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// The length in the middle is that of the encoded varint. For id 0x03 and value 1200 the bytes are
// 03 02 44 b0: two bytes of value, with the top bits of 0x44 giving the varint's size.
void PutInt(Bytes& out, uint64_t id, uint64_t v) {
  AppendVarint(out, id);
  AppendVarint(out, VarintLen(v));
  AppendVarint(out, v);
}

void PutBytes(Bytes& out, uint64_t id, ByteView v) {
  AppendVarint(out, id);
  AppendVarint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

// Checks no ranges: the caller must set values the other side accepts. An ack_delay_exponent of
// 21, for one, would be written as it is and refused by Decode.
Bytes TransportParameters::Encode() const {
  Bytes out;
  if (original_destination_connection_id)
    PutBytes(out, kOriginalDcid, *original_destination_connection_id);
  // Zero means no idle timeout, which is also what leaving the parameter out means.
  if (max_idle_timeout_ms) PutInt(out, kMaxIdleTimeout, max_idle_timeout_ms);
  if (stateless_reset_token) PutBytes(out, kStatelessResetToken, *stateless_reset_token);
  // 65527 is what a peer assumes when the parameter is absent; the same holds for 3, 25 and 2 in
  // the conditions below.
  if (max_udp_payload_size != 65527) PutInt(out, kMaxUdpPayloadSize, max_udp_payload_size);
  PutInt(out, kInitialMaxData, initial_max_data);
  PutInt(out, kInitialMaxStreamDataBidiLocal, initial_max_stream_data_bidi_local);
  PutInt(out, kInitialMaxStreamDataBidiRemote, initial_max_stream_data_bidi_remote);
  PutInt(out, kInitialMaxStreamDataUni, initial_max_stream_data_uni);
  PutInt(out, kInitialMaxStreamsBidi, initial_max_streams_bidi);
  PutInt(out, kInitialMaxStreamsUni, initial_max_streams_uni);
  if (ack_delay_exponent != 3) PutInt(out, kAckDelayExponent, ack_delay_exponent);
  if (max_ack_delay_ms != 25) PutInt(out, kMaxAckDelay, max_ack_delay_ms);
  // A flag: its presence with an empty value is the whole message.
  if (disable_active_migration) PutBytes(out, kDisableActiveMigration, {});
  if (preferred_address) {
    const PreferredAddress& p = *preferred_address;
    // Fixed layout without inner ids: 4 + 2 bytes for IPv4, 16 + 2 for IPv6, one length byte, the
    // connection ID, then a 16-byte token. An 8-byte ID makes 49 bytes in all.
    Bytes v(p.ipv4.begin(), p.ipv4.end());
    AppendFixed(v, 2, p.ipv4_port);
    v.insert(v.end(), p.ipv6.begin(), p.ipv6.end());
    AppendFixed(v, 2, p.ipv6_port);
    v.push_back(static_cast<uint8_t>(p.cid.size()));
    v.insert(v.end(), p.cid.begin(), p.cid.end());
    v.insert(v.end(), p.reset_token.begin(), p.reset_token.end());
    PutBytes(out, kPreferredAddress, v);
  }
  if (active_connection_id_limit != 2)
    PutInt(out, kActiveConnectionIdLimit, active_connection_id_limit);
  if (initial_source_connection_id) PutBytes(out, kInitialScid, *initial_source_connection_id);
  if (retry_source_connection_id) PutBytes(out, kRetryScid, *retry_source_connection_id);
  if (max_datagram_frame_size) PutInt(out, kMaxDatagramFrameSize, max_datagram_frame_size);
  return out;
}

// from_server names the sender, since four parameters may come only from a server. The first bad
// entry ends decoding with nullopt, never a half-filled result; why may be null and is written
// only on failure.
std::optional<TransportParameters> TransportParameters::Decode(ByteView in, bool from_server,
                                                               std::string* why) {
  auto fail = [&](const char* text) -> std::optional<TransportParameters> {
    if (why) *why = text;
    return std::nullopt;
  };
  TransportParameters p;
  // Holds unknown ids too, so a repeated one fails even though its value is ignored.
  std::set<uint64_t> seen;
  Reader r(in);
  while (!r.Empty()) {
    uint64_t id;
    ByteView v;
    if (!r.Varint(id) || !r.Prefixed(v)) return fail("malformed transport parameters");
    if (!seen.insert(id).second) return fail("duplicate transport parameter");
    // An integer parameter is one varint filling its value exactly.
    uint64_t n = 0;
    // Leaves its result in n. The cases below call it first in their conditions, so that a range
    // check after || sees the decoded number and not the initial 0.
    auto integer = [&]() {
      Reader x(v);
      return x.Varint(n) && x.Empty();
    };
    // An empty ID is accepted and still sets the optional, which keeps a zero-length ID apart from
    // a missing one in the checks after the loop.
    auto cid = [&](std::optional<Bytes>& out) {
      if (v.size() > 20) return false;
      out = Bytes(v.begin(), v.end());
      return true;
    };
    switch (id) {
      case kOriginalDcid:
        if (!from_server) return fail("client sent original_destination_connection_id");
        if (!cid(p.original_destination_connection_id)) return fail("connection ID too long");
        break;
      case kMaxIdleTimeout:
        if (!integer()) return fail("malformed max_idle_timeout");
        p.max_idle_timeout_ms = n;
        break;
      case kStatelessResetToken:
        if (!from_server) return fail("client sent stateless_reset_token");
        // The exact size is settled before the copy of 16 bytes below.
        if (v.size() != 16) return fail("malformed stateless_reset_token");
        p.stateless_reset_token.emplace();
        std::memcpy(p.stateless_reset_token->data(), v.data(), 16);
        break;
      case kMaxUdpPayloadSize:
        // QUIC needs paths that carry 1200-byte datagrams, so a smaller limit is invalid.
        if (!integer() || n < 1200) return fail("invalid max_udp_payload_size");
        p.max_udp_payload_size = n;
        break;
      case kInitialMaxData:
        if (!integer()) return fail("malformed initial_max_data");
        p.initial_max_data = n;
        break;
      case kInitialMaxStreamDataBidiLocal:
        if (!integer()) return fail("malformed initial_max_stream_data_bidi_local");
        p.initial_max_stream_data_bidi_local = n;
        break;
      case kInitialMaxStreamDataBidiRemote:
        if (!integer()) return fail("malformed initial_max_stream_data_bidi_remote");
        p.initial_max_stream_data_bidi_remote = n;
        break;
      case kInitialMaxStreamDataUni:
        if (!integer()) return fail("malformed initial_max_stream_data_uni");
        p.initial_max_stream_data_uni = n;
        break;
      case kInitialMaxStreamsBidi:
        // A stream ID is a 62-bit number whose low two bits give its type, which leaves 60 bits to
        // count streams of one type.
        if (!integer() || n > (uint64_t{1} << 60)) return fail("invalid initial_max_streams_bidi");
        p.initial_max_streams_bidi = n;
        break;
      case kInitialMaxStreamsUni:
        if (!integer() || n > (uint64_t{1} << 60)) return fail("invalid initial_max_streams_uni");
        p.initial_max_streams_uni = n;
        break;
      case kAckDelayExponent:
        if (!integer() || n > 20) return fail("invalid ack_delay_exponent");
        p.ack_delay_exponent = n;
        break;
      case kMaxAckDelay:
        // The largest delay accepted is 16383 ms.
        if (!integer() || n >= (1 << 14)) return fail("invalid max_ack_delay");
        p.max_ack_delay_ms = n;
        break;
      case kDisableActiveMigration:
        if (!v.empty()) return fail("malformed disable_active_migration");
        p.disable_active_migration = true;
        break;
      case kPreferredAddress: {
        if (!from_server) return fail("client sent preferred_address");
        Reader x(v);
        PreferredAddress a;
        ByteView ip4, ip6, c, token;
        uint8_t clen;
        // The chain reads in wire order and stops at the first failure: clen is checked to be 1 to
        // 20 before it sizes the connection ID, and bytes left over at the end are refused too.
        if (!x.Take(4, ip4) || !x.U16(a.ipv4_port) || !x.Take(16, ip6) || !x.U16(a.ipv6_port) ||
            !x.U8(clen) || clen < 1 || clen > 20 || !x.Take(clen, c) || !x.Take(16, token) ||
            !x.Empty())
          return fail("malformed preferred_address");
        std::memcpy(a.ipv4.data(), ip4.data(), 4);
        std::memcpy(a.ipv6.data(), ip6.data(), 16);
        a.cid.assign(c.begin(), c.end());
        std::memcpy(a.reset_token.data(), token.data(), 16);
        p.preferred_address = std::move(a);
        break;
      }
      case kActiveConnectionIdLimit:
        if (!integer() || n < 2) return fail("invalid active_connection_id_limit");
        p.active_connection_id_limit = n;
        break;
      case kInitialScid:
        if (!cid(p.initial_source_connection_id)) return fail("connection ID too long");
        break;
      case kRetryScid:
        if (!from_server) return fail("client sent retry_source_connection_id");
        if (!cid(p.retry_source_connection_id)) return fail("connection ID too long");
        break;
      case kMaxDatagramFrameSize:
        if (!integer()) return fail("malformed max_datagram_frame_size");
        p.max_datagram_frame_size = n;
        break;
      default: break;  // unknown parameters are ignored
    }
  }
  // Done after the loop because entries have no fixed order. Only presence is checked: comparing
  // the IDs with those used in the handshake, and knowing whether a Retry calls for
  // retry_source_connection_id, is up to the caller.
  if (!p.initial_source_connection_id) return fail("missing initial_source_connection_id");
  if (from_server && !p.original_destination_connection_id)
    return fail("missing original_destination_connection_id");
  return p;
}

}  // namespace torvane::transport::quic
