#pragma once
// For the interop tests only: the least of HTTP/3 that ngtcp2's example client and server need
// to exchange a GET: a control stream with empty SETTINGS, a request of static-table and
// literal QPACK fields (no dynamic table: we announce none), and DATA frames. The product's
// HTTP/3 layer lives elsewhere; this checks the transport under it.
#include <future>
#include <string>
#include <vector>

#include "core/transport/quic/connection.h"
#include "core/transport/quic/wire.h"

namespace torvane::transport::quic::h3lite {

inline void Frame(Bytes& out, uint64_t type, ByteView payload) {
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

inline void Literal(Bytes& out, uint8_t name_index, std::string_view value) {
  out.push_back(static_cast<uint8_t>(0x50 | name_index));  // literal, static name reference
  out.push_back(static_cast<uint8_t>(value.size()));       // not Huffman-coded, < 127 bytes
  out.insert(out.end(), value.begin(), value.end());
}

inline Error WriteAll(Stream& s, ByteView b) { return s.Write(b).err; }

// Opens our control stream (SETTINGS) and keeps it; the caller holds the result.
inline Result<StreamPtr> OpenControl(Connection& c) {
  auto s = c.OpenUniStream();
  if (!s.ok()) return s;
  Bytes b{0x00};  // control stream
  Frame(b, 0x04, {});
  if (Error e = WriteAll(**s, b)) return e;
  return s;
}

// Reads frames to the end of the stream; the payload of every DATA frame.
inline Result<Bytes> ReadData(Stream& s) {
  Bytes all, body;
  uint8_t buf[65536];
  for (;;) {
    auto r = s.Read(buf);
    all.insert(all.end(), buf, buf + r.n);
    if (r.err) {
      if (!Is(r.err, errors::EOF_)) return r.err;
      break;
    }
  }
  Reader rd(all);
  while (!rd.Empty()) {
    uint64_t type;
    ByteView payload;
    if (!rd.Varint(type) || !rd.Prefixed(payload)) return Error::New("h3: malformed frame");
    if (type == 0x00) body.insert(body.end(), payload.begin(), payload.end());
  }
  return body;
}

inline Result<Bytes> Get(Connection& c, const std::string& authority, const std::string& path) {
  auto s = c.OpenStream();
  if (!s.ok()) return s.error();
  Bytes fields{0x00, 0x00};     // required insert count 0, base 0
  fields.push_back(0xc0 | 17);  // :method GET
  fields.push_back(0xc0 | 23);  // :scheme https
  Literal(fields, 0, authority);
  Literal(fields, 1, path);
  Bytes req;
  Frame(req, 0x01, fields);
  if (Error e = WriteAll(**s, req)) return e;
  if (Error e = (*s)->CloseWrite()) return e;
  return ReadData(**s);
}

// Answers one request stream with 200 and the body (whatever was asked), draining the request
// (its fields are not looked at) while the answer goes out, so that an upload and the download
// run at once. A write that fails resets the stream (a FIN would pass a cut body off as
// whole) and comes back.
inline Error Respond(Stream& s, ByteView body) {
  auto drain = std::async(std::launch::async, [&s] {
    uint8_t buf[16384];
    while (!s.Read(buf).err) {
    }
  });
  Bytes out;
  const uint8_t status[] = {0x00, 0x00, 0xc0 | 25};  // :status 200
  Frame(out, 0x01, status);
  AppendVarint(out, 0x00);
  AppendVarint(out, body.size());
  Error err = WriteAll(s, out);
  if (!err) err = WriteAll(s, body);
  if (err) {
    s.CancelWrite(0x102);  // H3_INTERNAL_ERROR
    s.CancelRead(0x102);
    drain.wait();
    return err;
  }
  drain.wait();
  return s.Close();
}

}  // namespace torvane::transport::quic::h3lite
