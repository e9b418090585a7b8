/*
 * Wraps nghttp3's QPACK encoder and decoder behind C++ types that own the library objects and turn
 * its return codes into HTTP/3 errors. Encode joins the library's separate output buffers into one
 * field section, and Decode walks a complete section field by field while counting its size. Each
 * direction also takes the peer's instruction stream through a Feed method, which reports a stream
 * error of its own kind. One encoder or decoder object serves many streams, with the stream ID
 * passed on each call.
 */
#include "core/transport/http3/qpack.h"

#include <nghttp3/nghttp3.h>

#include "core/common/encoding/format.h"
#include "core/transport/http3/errors.h"

namespace torvane::transport::http3 {

namespace {

// The written part of the buffer, from pos to last. It borrows the memory, so it must not be used
// after FreeBuf.
ByteView View(const nghttp3_buf& b) { return {b.pos, static_cast<size_t>(b.last - b.pos)}; }

void FreeBuf(nghttp3_buf& b) { nghttp3_buf_free(&b, nghttp3_mem_default()); }

}  // namespace

struct QpackEncoder::State {
  // Stays null if creation fails; Encode reports that as an internal error, and the destructor
  // skips the delete.
  nghttp3_qpack_encoder* encoder = nullptr;
  ~State() {
    if (encoder != nullptr) nghttp3_qpack_encoder_del(encoder);
  }
};

QpackEncoder::QpackEncoder() : state_(std::make_unique<State>()) {
  // A hard capacity of 0: nothing is ever inserted, whatever the peer allows.
  nghttp3_qpack_encoder_new(&state_->encoder, 0, nghttp3_mem_default());
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
QpackEncoder::~QpackEncoder() = default;

Result<Bytes> QpackEncoder::Encode(int64_t streamId, const Fields& fields) {
  if (state_->encoder == nullptr) return H3Error(kH3InternalError, "QPACK encoder unavailable");
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // The entries point into the caller's strings without copying, so fields must stay alive
    // through the encode call. The casts only satisfy the C struct's non-const pointers.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_buf prefix, rest, encoderStream;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&rest);
  // nghttp3 wants a place for encoder stream instructions. With a capacity of 0 there are no
  // insertions to announce, so this buffer is freed without being sent.
  nghttp3_buf_init(&encoderStream);
  int rv = nghttp3_qpack_encoder_encode(state_->encoder, &prefix, &rest, &encoderStream, streamId,
                                        nva.data(), nva.size());
  Bytes out;
  if (rv == 0) {
    ByteView p = View(prefix), r = View(rest);
    out.reserve(p.size() + r.size());
    // The order matters: a field section starts with its prefix, and the encoded fields follow.
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), r.begin(), r.end());
  }
  // Freed before rv is examined, so the failure path releases the buffers too.
  FreeBuf(prefix);
  FreeBuf(rest);
  FreeBuf(encoderStream);
  if (rv != 0) return H3Error(kH3InternalError, Format("QPACK: %s", nghttp3_strerror(rv)));
  return out;
}

Error QpackEncoder::FeedDecoderStream(ByteView in) {
  if (in.empty()) return {};
  nghttp3_ssize n = nghttp3_qpack_encoder_read_decoder(state_->encoder, in.data(), in.size());
  if (n < 0) {
    return H3Error(kQpackDecoderStreamError,
                   Format("QPACK decoder stream: %s", nghttp3_strerror(static_cast<int>(n))));
  }
  return {};
}

struct QpackDecoder::State {
  nghttp3_qpack_decoder* decoder = nullptr;
  ~State() {
    if (decoder != nullptr) nghttp3_qpack_decoder_del(decoder);
  }
};

QpackDecoder::QpackDecoder(uint64_t maxFieldSectionSize)
    : state_(std::make_unique<State>()), maxFieldSectionSize_(maxFieldSectionSize) {
  // No table and no blocked streams: a section referring to the table fails at once.
  nghttp3_qpack_decoder_new(&state_->decoder, 0, 0, nghttp3_mem_default());
}

QpackDecoder::~QpackDecoder() = default;

Result<Fields> QpackDecoder::Decode(int64_t streamId, ByteView section) {
  if (state_->decoder == nullptr) return H3Error(kH3InternalError, "QPACK decoder unavailable");
  nghttp3_qpack_stream_context* ctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&ctx, streamId, nghttp3_mem_default()) != 0) {
    return H3Error(kH3InternalError, "QPACK: out of memory");
  }
  // Deletes the per-section context on each of the many returns below.
  struct CtxGuard {
    nghttp3_qpack_stream_context* c;
    ~CtxGuard() { nghttp3_qpack_stream_context_del(c); }
  } guard{ctx};

  Fields fields;
  uint64_t size = 0;
  const uint8_t* p = section.data();
  size_t left = section.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    // The last argument, 1, says that no more input follows. A call stops after at most one field,
    // so the loop advances p and left by what was consumed and calls again.
    nghttp3_ssize n =
        nghttp3_qpack_decoder_read_request(state_->decoder, ctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      return H3Error(kQpackDecompressionFailed,
                     Format("QPACK: %s", nghttp3_strerror(static_cast<int>(n))));
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      // Counts 32 extra per field, so "x-a" with a 600-byte value adds 635. A field that crosses
      // the limit is never copied.
      size += name.len + value.len + 32;
      if (size <= maxFieldSectionSize_) {
        fields.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                            std::string(reinterpret_cast<const char*>(value.base), value.len));
      }
      // The decoder hands over a reference to each buffer. Both are released after copying and
      // before the limit check returns, or an oversized section would leak them.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      if (size > maxFieldSectionSize_) {
        return H3Error(kH3ExcessiveLoad, "field section over the limit");
      }
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      return H3Error(kQpackDecompressionFailed, "QPACK: field section refers to a dynamic table");
    }
    // No bytes consumed and no field produced means no progress; without this exit the loop would
    // spin forever.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      return H3Error(kQpackDecompressionFailed, "QPACK: truncated field section");
    }
  }
  if (left != 0) return H3Error(kQpackDecompressionFailed, "QPACK: bytes after the field section");
  return fields;
}

Error QpackDecoder::FeedEncoderStream(ByteView in) {
  if (in.empty()) return {};
  nghttp3_ssize n = nghttp3_qpack_decoder_read_encoder(state_->decoder, in.data(), in.size());
  if (n < 0) {
    return H3Error(kQpackEncoderStreamError,
                   Format("QPACK encoder stream: %s", nghttp3_strerror(static_cast<int>(n))));
  }
  return {};
}

}  // namespace torvane::transport::http3
