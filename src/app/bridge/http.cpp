// HTTP methods of the page (Requests, Download, Upload) over libcurl.
#include "app/bridge/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "app/bridge/app.h"
#include "app/bridge/fileio.h"
#include "app/bridge/paths.h"
#include "core/common/runtime/runtime.h"

namespace torvane::app::bridge {

// Raises the first letter and each letter after a hyphen and lowers the rest, so "content-TYPE"
// becomes "Content-Type". Sent and received names both pass through here, which lets the code
// compare them with plain string equality.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Holds the connections, DNS results and TLS sessions that exchanges with the same settings reuse.
// libcurl keeps the address of this object for its lock callbacks, so it must stay in place while
// the share is in use.
struct HttpClient::Transport {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the value libcurl passes to the callbacks.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Transport() {
    share = curl_share_init();
    // The unary plus turns the lambda into a plain function pointer, which a variadic function
    // needs. The access kind is ignored, so readers exclude each other too.
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
          static_cast<Transport*>(p)->locks[d].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Transport*>(p)->locks[d].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Easy handles using the share must be cleaned up before this runs. The mutexes are destroyed
  // after the body, so the callbacks can still lock them during the cleanup.
  ~Transport() { curl_share_cleanup(share); }
};

HttpClient::HttpClient() {
  // libcurl's global setup belongs to the process, not to a client, so further clients must not
  // repeat it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Defined here because deleting the stored transports needs the complete Transport type.
HttpClient::~HttpClient() = default;

// Connections are kept apart by proxy and by certificate checking, so one opened without checks is
// not reused by a call that asks for them. Each Transport lives on the heap, so the returned
// reference holds while the map grows.
HttpClient::Transport& HttpClient::TransportFor(const std::string& proxy, bool insecure) {
  std::lock_guard lock(mu_);
  // The first use of a key inserts a null pointer, which the next line fills.
  auto& t = transports_[{proxy, insecure}];
  if (!t) t = std::make_unique<Transport>();
  return *t;
}

size_t HttpClient::Transports() const {
  std::lock_guard lock(mu_);
  return transports_.size();
}

namespace {

// Accepts the characters HTTP allows in a method name, which keeps spaces and line breaks out of
// the request line.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The range test comes first, so strchr is not asked for a zero byte, which it would find at
    // the end of its list.
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// Whether libcurl reads the text as a proxy URL; anything else selects the environment's proxy.
bool ProxyParses(const std::string& proxy) {
  if (proxy.empty()) return false;
  // A '%' must start an escape of two hex digits, as a URL parser insists.
  for (size_t i = 0; i < proxy.size(); i++) {
    if (proxy[i] != '%') continue;
    // The bound is tested before the digits are read, so a text ending in "%4" is refused without
    // reading past its end.
    if (i + 2 >= proxy.size() || !std::isxdigit(static_cast<unsigned char>(proxy[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(proxy[i + 2])))
      return false;
  }
  CURLU* u = curl_url();
  // No default or guessed scheme is requested, so the text has to bring its own; the flag admits
  // schemes libcurl itself does not support.
  bool ok = curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// Handed to the libcurl callbacks as their user pointer. It lives on the stack of Do and only
// points to the exchange and the answer, so all three must outlast the transfer.
struct CallState {
  const HttpClient::Exchange* ex = nullptr;
  HttpClient::Answer* answer = nullptr;
  CURL* easy = nullptr;
  // A callback can only tell libcurl to stop; the actual reason is kept here for Do to return.
  Error sink_error;
  int upload_fd = -1;
  int64_t upload_size = 0;
  int64_t uploaded = 0;
};

// Receives one header line per call. Each path returns the full byte count, since any other value
// would make libcurl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* st = static_cast<CallState*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    st->answer->headers.clear();  // a new answer (a redirect or an interim answer) starts
    return size * n;
  }
  auto colon = line.find(':');
  // Passes over the blank line that ends the headers and lines without a name.
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated headers are collected, so two Set-Cookie lines stay two values. Splitting at the
  // first colon leaves later ones, as in a URL, in the value.
  st->answer->headers[CanonicalHeaderName(line.substr(0, colon))].emplace_back(value);
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* st = static_cast<CallState*>(p);
  size_t len = size * n;
  if (!st->ex->sink) {
    st->answer->body.append(data, len);
    return len;
  }
  // Stays -1 when the server does not announce a length, and the sink receives it like that.
  curl_off_t declared = -1;
  curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (Error e = st->ex->sink(data, len, declared)) {
    st->sink_error = e;
    // Taking fewer bytes than offered makes libcurl end the transfer.
    return 0;
  }
  return len;
}

// libcurl calls this repeatedly during a transfer, even while no data moves, so a cancel also ends
// a stalled exchange. A non-zero result aborts it.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CallState*>(p);
  return st->ex->cancelled && st->ex->cancelled->load() ? 1 : 0;
}

size_t ReadUploadFile(char* buf, size_t size, size_t n, void* p) {
  auto* st = static_cast<CallState*>(p);
  for (;;) {
    ssize_t r = ::read(st->upload_fd, buf, size * n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      st->sink_error = PathError("read", st->ex->upload_path, errno);
      return CURL_READFUNC_ABORT;
    }
    // Counts bytes handed to libcurl, which may be ahead of what the server has received. At the
    // end of the file r is 0, which ends the part and reports no progress.
    st->uploaded += r;
    if (r > 0 && st->ex->upload_progress) st->ex->upload_progress(st->uploaded, st->upload_size);
    return static_cast<size_t>(r);
  }
}

// "Get \"http://...\": text", as a client error names the exchange.
Error ExchangeError(const std::string& method, const std::string& url, const std::string& text) {
  std::string op = method.empty() ? "Get" : CanonicalHeaderName(method);
  // Lowers what CanonicalHeaderName raised after a hyphen: "M-SEARCH" becomes "M-Search" and then
  // "M-search".
  for (size_t i = 1; i < op.size(); i++)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return Error::New(op + " \"" + url + "\": " + text);
}

}  // namespace

// Runs one exchange to its end on the calling side and returns the last answer. An HTTP error
// status such as 404 is still a success here; an error means that the exchange could not be set up
// or completed.
Result<HttpClient::Answer> HttpClient::Do(const Exchange& ex, const RequestOptions& options) {
  std::string method = ex.method.empty() ? "GET" : ex.method;
  if (!IsToken(method)) return Error::New("net/http: invalid method \"" + ex.method + "\"");
  Transport& transport = TransportFor(options.Proxy, options.Insecure);
  Answer answer;
  CallState st;
  st.ex = &ex;
  st.answer = &answer;
  CURL* easy = curl_easy_init();
  st.easy = easy;
  // Must live as long as the handle that writes to it. It starts empty so that a missing message
  // can be told from a real one.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_SHARE, transport.share);
  curl_easy_setopt(easy, CURLOPT_URL, ex.url.c_str());
  // Only HTTP(S): a page must not read local files or reach other protocols through a URL.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which do not mix with threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // The option is in seconds and covers the whole exchange including the body; zero or less
  // selects 15, passed on as 15000 ms.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((options.Timeout > 0 ? options.Timeout : 15) * 1000));
  if (options.Redirect) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // -1 sets no limit on the number of redirects, so a loop is ended by the timeout.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, -1L);
  }
  if (ProxyParses(options.Proxy)) curl_easy_setopt(easy, CURLOPT_PROXY, options.Proxy.c_str());
  if (options.Insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& [k, v] : ex.headers) {
    std::string name = CanonicalHeaderName(k);
    if (name == "Accept") has_accept = true;
    // The page's value stays one header line: line breaks would start another header.
    if (v.find_first_of("\r\n") != std::string::npos ||
        name.find_first_of(": \r\n") != std::string::npos) {
      curl_easy_cleanup(easy);
      return Error::New("net/http: invalid header field value for \"" + name + "\"");
    }
    // libcurl reads "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header.
    headers = curl_slist_append(headers, (v.empty() ? name + ";" : name + ": " + v).c_str());
  }
  // A name with nothing after the colon removes a header libcurl would add itself: its default
  // Accept, and below the Expect that can delay a body while waiting for an interim answer.
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_mime* mime = nullptr;
  if (!ex.upload_path.empty()) {
    st.upload_fd = open(ex.upload_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sb;
    if (st.upload_fd < 0 || fstat(st.upload_fd, &sb) != 0) {
      // The error is built before close is called, as close could change errno.
      Error e = PathError(st.upload_fd < 0 ? "open" : "stat", ex.upload_path, errno);
      if (st.upload_fd >= 0) close(st.upload_fd);
      curl_slist_free_all(headers);
      curl_easy_cleanup(easy);
      return e;
    }
    st.upload_size = sb.st_size;
    mime = curl_mime_init(easy);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, ex.file_field.c_str());
    curl_mime_filename(part, ex.file_name.c_str());
    curl_mime_type(part, "application/octet-stream");
    // Size -1 means that the length is not known in advance; the part ends when ReadUploadFile
    // returns 0.
    curl_mime_data_cb(part, -1, ReadUploadFile, nullptr, nullptr, &st);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // NOBODY is needed and not just a changed method name, or libcurl would wait for a body that a
    // HEAD answer does not carry.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && ex.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // has_body tells an explicitly empty body, sent with length zero, from no body at all.
    if (ex.has_body || !ex.body.empty()) {
      // The size has to be set first: libcurl copies the data in the next call and would otherwise
      // stop at the first NUL byte.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, ex.body.c_str());
    }
    // Setting a body implies POST, so the page's own method is put back here.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &st);

  CURLcode rc = runtime::RunBlocking([&] { return curl_easy_perform(easy); });
  long status = 0;
  // The status has to be read before the handle is freed. The header list and the form are freed
  // after it because it refers to them.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  if (st.upload_fd >= 0) close(st.upload_fd);
  if (rc != CURLE_OK) {
    // Checked first, as libcurl only knows that a callback stopped the transfer, not that, say,
    // the disk was full.
    if (st.sink_error) return st.sink_error;
    if (rc == CURLE_ABORTED_BY_CALLBACK && ex.cancelled && ex.cancelled->load())
      return ExchangeError(method, ex.url, "context canceled");
    return ExchangeError(method, ex.url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  answer.status = status;
  return answer;
}

Result<RequestOptions> RequestOptions::FromJson(const Json& j) {
  RequestOptions o;
  if (Error e = ReadField(j, "Proxy", o.Proxy)) return e;
  if (Error e = ReadField(j, "Insecure", o.Insecure)) return e;
  if (Error e = ReadField(j, "Redirect", o.Redirect)) return e;
  if (Error e = ReadField(j, "Timeout", o.Timeout)) return e;
  if (Error e = ReadField(j, "CancelId", o.CancelId)) return e;
  if (Error e = ReadField(j, "FileField", o.FileField)) return e;
  return o;
}

namespace {

// Each name maps to an array, even when it has a single value.
Json HeadersJson(const std::map<std::string, std::vector<std::string>>& h) {
  Json out = Json::object();
  for (const auto& [k, v] : h) out[k] = v;
  return out;
}

// The page's progress counter: an event per 128 KiB of a known total, at its end, and for
// every chunk of an unknown one.
struct WriteTracker {
  App* app;
  std::string event;
  int64_t total = 0;
  int64_t progress = 0;
  int64_t last_emitted = 0;
  static constexpr int64_t kEmitThreshold = 131072;

  void Add(int64_t n) {
    progress += n;
    // With a total of 300000 in chunks of 100000, the first chunk is silent, the second reports
    // 200000, and the third, only 100000 further, reports because the total is reached.
    if (total <= 0 || progress - last_emitted >= kEmitThreshold || progress == total) {
      app->Emit(event, Json::array({progress, total}));
      last_emitted = progress;
    }
  }
};

// The cancel event of a call: its arrival sets the flag; only this call's listener is removed.
class CancelListener {
 public:
  CancelListener(Events& events, const std::string& name) : events_(events) {
    // The callback captures this object, so the destructor must remove it before the flag goes
    // away. Without a name nothing is registered and the flag stays false.
    if (!name.empty()) id_ = events.On(name, [this](const Json&) { cancelled_.store(true); });
  }
  ~CancelListener() {
    if (id_) events_.Off(id_);
  }
  const std::atomic<bool>* flag() const { return &cancelled_; }

 private:
  Events& events_;
  uint64_t id_ = 0;
  // Initialized before the constructor body registers the listener, so an event that arrives at
  // once finds it ready.
  std::atomic<bool> cancelled_{false};
};

}  // namespace

HTTPResult App::Requests(const std::string& method, const std::string& url,
                         const std::map<std::string, std::string>& headers, const std::string& body,
                         const RequestOptions& options) {
  CancelListener cancel(events_, options.CancelId);
  HttpClient::Exchange ex;
  ex.method = method;
  ex.url = url;
  ex.headers = headers;
  ex.body = body;
  ex.has_body = method != "GET" && method != "HEAD" && !method.empty();
  ex.cancelled = cancel.flag();
  auto answer = http_->Do(ex, options);
  if (!answer) return HTTPResult::Fail(answer.error());
  return {true, answer->status, HeadersJson(answer->headers), std::move(answer->body)};
}

HTTPResult App::Download(const std::string& method, const std::string& url,
                         const std::string& page_path,
                         const std::map<std::string, std::string>& headers,
                         const std::string& progress_event, const RequestOptions& options) {
  CancelListener cancel(events_, options.CancelId);
  std::string path = ResolvePath(page_path);
  // The body lands in a temporary file beside the destination, renamed over it once the
  // exchange has completed; a failed or cancelled download leaves the old file as it was.
  std::string tmp;
  int fd = -1;
  // Opens the file on first need and does nothing after that, so an exchange that fails before any
  // body arrives creates neither file nor folder.
  auto open_tmp = [&]() -> Error {
    if (fd >= 0) return {};
    if (Error e = MakeDirAll(ParentOf(path), 0777)) return e;
    tmp = TempNameBeside(path);
    // O_EXCL makes the open fail if the temporary name is already taken, instead of writing into
    // another file.
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return PathError("open", path, errno);
    return {};
  };
  WriteTracker tracker{this, progress_event};
  bool declared_seen = false;
  HttpClient::Exchange ex;
  ex.method = method;
  ex.url = url;
  ex.headers = headers;
  ex.cancelled = cancel.flag();
  ex.sink = [&](const char* data, size_t size, int64_t declared) -> Error {
    if (Error e = open_tmp()) return e;
    if (!declared_seen) {
      tracker.total = declared;
      declared_seen = true;
    }
    if (Error e = WriteAll(fd, std::string_view(data, size), path)) return e;
    if (!progress_event.empty()) tracker.Add(static_cast<int64_t>(size));
    return {};
  };
  auto answer = http_->Do(ex, options);
  // An answer without a body does not reach the sink, so the empty file is created here.
  Error err = answer ? open_tmp() : answer.error();
  // Closing can report a late write error, which must stop the rename; an earlier error is kept as
  // the cause.
  if (fd >= 0 && close(fd) != 0 && !err) err = PathError("close", path, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return HTTPResult::Fail(err);
  }
  // The HTTP status is not tested, so the body of a 404 is saved as well; the page has to look at
  // the status.
  return {true, answer->status, HeadersJson(answer->headers), "Success"};
}

HTTPResult App::Upload(const std::string& method, const std::string& url,
                       const std::string& page_path,
                       const std::map<std::string, std::string>& headers,
                       const std::string& progress_event, const RequestOptions& options) {
  CancelListener cancel(events_, options.CancelId);
  std::string path = ResolvePath(page_path);
  struct stat sb;
  // Fails before any connection is made when the file is missing, and supplies the total for the
  // progress events.
  if (stat(path.c_str(), &sb) != 0) return HTTPResult::Fail(PathError("open", path, errno));
  WriteTracker tracker{this, progress_event, sb.st_size};
  HttpClient::Exchange ex;
  ex.method = method;
  ex.url = url;
  // The page's Content-Type is dropped because libcurl must write its own, with the boundary that
  // separates the form's parts.
  for (const auto& [k, v] : headers)
    if (CanonicalHeaderName(k) != "Content-Type") ex.headers[k] = v;
  ex.upload_path = path;
  ex.file_field = options.FileField;
  ex.file_name = path.substr(path.rfind('/') + 1);
  ex.cancelled = cancel.flag();
  if (!progress_event.empty()) {
    // The callback reports a running total while Add expects an increment: 300000 after 200000
    // adds 100000.
    ex.upload_progress = [&](int64_t done, int64_t) { tracker.Add(done - tracker.progress); };
  }
  auto answer = http_->Do(ex, options);
  if (!answer) return HTTPResult::Fail(answer.error());
  return {true, answer->status, HeadersJson(answer->headers), std::move(answer->body)};
}

}  // namespace torvane::app::bridge
