/*
 * Builds error records and answers questions about them by walking their causes. Each factory
 * fills a fresh record and then hands it over as const, so copies of an Error share one unchanging
 * record and identity is pointer equality. An empty Error has no record, and the queries answer it
 * with empty text, zero, false or null. Timeout, Temporary and ErrnoOf follow the single cause
 * chain, while Is also descends into joined members.
 */
#include "core/common/runtime/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace torvane {

namespace {
// Text returns a reference, so the empty case needs a string that outlives the call.
const std::string kEmpty;
}  // namespace

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Sentinel(std::string text, bool timeout, bool temporary) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->timeout = timeout;
  impl->temporary = temporary;
  // Sentinels are package-level values, and the worker threads run until the process ends: a
  // task may still copy one (a context's "context canceled") while the static objects are
  // destroyed at exit, after its own global has gone. One reference that is never given back
  // keeps every sentinel's record alive until then.
  static std::mutex* mu = new std::mutex;
  // Allocated on first use, so sentinels built during static initialisation find it ready, and
  // never deleted, so no destructor at exit drops the references.
  static auto* kept = new std::vector<std::shared_ptr<const Impl>>;
  {
    std::lock_guard lock(*mu);
    kept->push_back(impl);
  }
  return Error(std::move(impl));
}

Error Error::Wrap(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause);
  return Error(std::move(impl));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail,
                        Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->detail = std::move(detail);
  impl->cause = std::move(cause);
  return Error(std::move(impl));
}

const ErrorDetail* Error::Detail() const { return impl_ ? impl_->detail.get() : nullptr; }

// Empty members are skipped: an empty error, "a" and "b" give two members and the text "a",
// newline, "b". A single remaining member still gets a new record around it, so it is found by Is
// but not by SameAs.
Error Error::Join(std::vector<Error> errs) {
  auto impl = std::make_shared<Impl>();
  for (Error& e : errs) {
    if (!e) continue;
    if (!impl->text.empty()) impl->text += '\n';
    // The text must be read before the next line moves the member away.
    impl->text += e.Text();
    impl->joined.push_back(std::move(e));
  }
  if (impl->joined.empty()) return Error();
  return Error(std::move(impl));
}

const std::vector<Error>& Error::Joined() const {
  static const std::vector<Error> kNone;
  return impl_ ? impl_->joined : kNone;
}

int Error::Errno() const { return impl_ ? impl_->errnum : 0; }

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

Error Error::Unwrap() const { return impl_ ? impl_->cause : Error(); }

// Raw pointers suffice for the walk, since this error keeps its whole cause chain alive. Joined
// members are not consulted.
bool Error::Timeout() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get())
    if (p->timeout) return true;
  return false;
}

// A record marked as a timeout also counts as temporary, even when its temporary flag is unset.
bool Error::Temporary() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get())
    if (p->temporary || p->timeout) return true;
  return false;
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; without this line, success would never match.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
    // Each member is searched with its own causes and members, so a target wrapped inside a joined
    // error is still found.
    for (const Error& member : e.Joined())
      if (Is(member, target)) return true;
  }
  return false;
}

namespace errors {
// EOF is a macro from cstdio, so the plain name can't be declared here.
const Error EOF_ = Error::Sentinel("EOF");
const Error UnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ShortBuffer = Error::Sentinel("short buffer");
const Error ShortWrite = Error::Sentinel("short write");
const Error ClosedPipe = Error::Sentinel("io: read/write on closed pipe");
const Error NetClosing = Error::Sentinel("use of closed network connection");
const Error Timeout = Error::Sentinel("i/o timeout", true, true);
const Error Canceled = Error::Sentinel("context canceled");
const Error DeadlineExceeded = Error::Sentinel("context deadline exceeded", true, true);
const Error Unsupported = Error::Sentinel("operation not supported");
}  // namespace errors

Error ErrnoError(int errnum) { return Error::FromErrno(errnum); }

// Each call makes a new record, so two errors for the same errno don't match through Is; compare
// their ErrnoOf instead.
Error Error::FromErrno(int errnum) {
  auto impl = std::make_shared<Impl>();
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // Copies the text, because buf ends with this call.
  impl->text = text;
  // Lower-case first letter, as network error texts read ("connection refused").
  if (!impl->text.empty() && impl->text[0] >= 'A' && impl->text[0] <= 'Z')
    impl->text[0] = static_cast<char>(impl->text[0] - 'A' + 'a');
  impl->errnum = errnum;
  impl->timeout = errnum == ETIMEDOUT;
  impl->temporary = errnum == EAGAIN || errnum == EINTR || errnum == ECONNRESET ||
                    errnum == ECONNABORTED || errnum == ETIMEDOUT;
  return Error(std::move(impl));
}

// With "dial", "tcp", "host:80" and a cause reading "connection refused", the text is "dial tcp
// host:80: connection refused". Empty net or addr is left out along with its space.
Error OpError(std::string_view op, std::string_view net, std::string_view addr,
              const Error& cause) {
  std::string text(op);
  if (!net.empty()) {
    text += ' ';
    text += net;
  }
  if (!addr.empty()) {
    text += ' ';
    text += addr;
  }
  text += ": ";
  text += cause.Text();
  // Wrap doesn't add the cause's text, which is why it was appended above.
  return Error::Wrap(std::move(text), cause);
}

// Returns the outermost non-zero errno, so an OpError around an ErrnoError yields the inner
// number.
int ErrnoOf(const Error& err) {
  for (Error e = err; e; e = e.Unwrap())
    if (int n = e.Errno()) return n;
  return 0;
}

}  // namespace torvane

namespace torvane::detail {

void ResultValueMissing(const Error& err) {
  std::fprintf(stderr, "Result: value accessed on an error: %s\n", err.Text().c_str());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace torvane::detail
