// Local HTTP servers of the page.
#include "app/bridge/servers.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/bridge/app.h"
#include "app/bridge/fileio.h"
#include "app/bridge/http.h"
#include "app/bridge/multipart.h"
#include "app/bridge/paths.h"
#include "core/common/encoding/format.h"
#include "core/common/http/server/http.h"
#include "core/common/http/server/server.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/hub/route/auth.h"
#include "core/listener/local/tls.h"

namespace torvane::app::bridge {

namespace hs = httpserver;

// One server's state, shared by the registry, its accept task and its request handlers. An entry
// enters the map before its server exists, which reserves the id; server and listener are filled
// in together under the registry's lock.
struct LocalServers::Entry {
  std::shared_ptr<hs::Server> server;  // null while the server is starting
  net::ListenerPtr listener;
  // Fired on a stop. It wakes handlers that wait for the page's answer and tells the accept loop
  // that its failing Accept was intended.
  std::shared_ptr<Signal> closed = std::make_shared<Signal>();
  // Fired when the accept loop has left its last Accept, which frees the port.
  std::shared_ptr<Signal> accept_done = std::make_shared<Signal>();
};

void LocalServers::StopAll() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mu);
    // Swapping the map out keeps the lock short: the waits below take up to five seconds for each
    // server and would otherwise block the other calls on the registry.
    all.swap(entries);
  }
  for (auto& [id, e] : all) {
    // The order matters. The signal comes first so that the accept loop does not report the closed
    // listener as an error; closing the listener makes Accept fail, and the server is closed after
    // the loop has ended or the wait has run out. An entry still starting has no listener or
    // server yet.
    e->closed->Fire();
    if (e->listener) e->listener->Close();
    if (e->listener) e->accept_done->WaitFor(std::chrono::seconds(5));
    if (e->server) e->server->Close();
  }
}

Result<ServerOptions> ServerOptions::FromJson(const Json& j) {
  ServerOptions o;
  // The first field that cannot be read ends the reading, and its error becomes the result.
  if (Error e = ReadField(j, "Cert", o.Cert)) return e;
  if (Error e = ReadField(j, "Key", o.Key)) return e;
  if (Error e = ReadField(j, "StaticPath", o.StaticPath)) return e;
  if (Error e = ReadField(j, "StaticRoute", o.StaticRoute)) return e;
  if (Error e = ReadField(j, "StaticHeaders", o.StaticHeaders)) return e;
  if (Error e = ReadField(j, "UploadPath", o.UploadPath)) return e;
  if (Error e = ReadField(j, "UploadRoute", o.UploadRoute)) return e;
  if (Error e = ReadField(j, "UploadHeaders", o.UploadHeaders)) return e;
  if (Error e = ReadField(j, "MaxUploadSize", o.MaxUploadSize)) return e;
  return o;
}

// Turns the page's answer, [status, headers as JSON text, body, options as JSON text], into a
// response. For example [200, "{\"A\":\"b\"}", "aGk=", "{\"Mode\":\"Binary\"}"] gives status 200,
// header A with value b, and the body "hi". Fewer than four values leave the default response, and
// a value of the wrong type leaves its own field at the default.
ResponseData BuildResponse(const Json& values) {
  ResponseData r;
  if (!values.is_array() || values.size() < 4) return r;
  // A fraction is cut off, so 404.9 becomes 404. The range is checked by the request handler, not
  // here.
  if (values[0].is_number()) r.status = static_cast<int64_t>(values[0].get<double>());
  if (values[1].is_string()) {
    auto parsed = ParseJson(values[1].get<std::string>());
    if (parsed && parsed->is_object()) {
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        // Headers read before the first value that is not a string are kept, the others are
        // dropped.
        if (!it->is_string()) break;
        r.headers[it.key()] = it->get<std::string>();
      }
    }
  }
  if (values[2].is_string()) r.body = values[2].get<std::string>();
  if (values[3].is_string()) {
    auto parsed = ParseJson(values[3].get<std::string>());
    if (parsed && parsed->is_object()) {
      std::string mode;
      ReadField(*parsed, "Mode", mode);
      // The page sends bytes as Base64 text in this mode. If they do not decode, the response
      // becomes a 500 with the decoder's message as its body.
      if (mode == "Binary") {
        auto decoded = Base64Decode(r.body);
        if (decoded) {
          r.body = std::move(*decoded);
        } else {
          r.status = 500;
          r.body = decoded.error().Text();
        }
      }
    }
  }
  return r;
}

// "/" is refused because it ends in a slash and would match every path, leaving no request for the
// page. Passing this check also means the route is not empty, which RouteMatches relies on.
bool ValidRoute(const std::string& route) {
  return !route.empty() && route[0] == '/' && route != "/";
}

// A pattern ending in "/" covers everything below it, any other pattern only itself: "/static/"
// matches "/static/a.js", while "/static" does not. The pattern must not be empty, since back() is
// read.
bool RouteMatches(const std::string& pattern, const std::string& path) {
  if (pattern.back() == '/') return path.compare(0, pattern.size(), pattern) == 0;
  return path == pattern;
}

// Keeps what follows the last separator of either kind, so "a/b\c.txt" gives "c.txt". Names with
// nothing usable left, such as "a/" or "..", give "", which callers treat as invalid.
std::string UploadFileName(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "";
  return last;
}

namespace {

// 20 MiB. A body for the page is held in memory whole and then encoded as Base64, unlike uploads,
// which are streamed.
constexpr size_t kMaxForwardedBody = 20971520;
// 50 MiB, used when the page sets no positive MaxUploadSize.
constexpr int64_t kDefaultMaxUpload = 52428800;

std::string ContentTypeOf(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
  };
  // The lookup takes everything from the last dot and respects case, so "a.PNG" gets the general
  // type. A dot in a folder name, as in "/a.b/c", yields ".b/c" and falls through in the same way.
  auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = types.find(path.substr(dot));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

void SetHeaders(hs::ResponseWriter& w, const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) {
    // A value with a line break would start another header line.
    if (v.find_first_of("\r\n") != std::string::npos ||
        k.find_first_of(":\r\n ") != std::string::npos)
      continue;
    w.Header().Set(CanonicalHeaderName(k), v);
  }
}

// A regular file below `root` (resolved, links followed) for the request path; "" when there
// is none.
std::string StaticFile(const std::string& root_real, const std::string& rel) {
  std::string clean = CleanPath("/" + rel);
  std::string full = root_real + clean;
  char buf[PATH_MAX];
  // realpath also fails for a name that does not exist, which makes this the check for missing
  // files.
  if (!realpath(full.c_str(), buf)) return "";
  std::string real = buf;
  // Compared after links are followed, so a link leading out of the root is refused. The added
  // slash matters: with root "/srv/www", "/srv/www/a" passes and "/srv/www2/a" does not.
  if (real != root_real && real.compare(0, root_real.size() + 1, root_real + "/") != 0) return "";
  struct stat st;
  if (stat(real.c_str(), &st) != 0) return "";
  // A folder is answered with its index.html. That may be a link itself, so it is resolved and
  // checked against the root again, and st is refilled for the final test.
  if (S_ISDIR(st.st_mode)) {
    std::string index = real + "/index.html";
    if (!realpath(index.c_str(), buf)) return "";
    real = buf;
    if (real.compare(0, root_real.size() + 1, root_real + "/") != 0 || stat(real.c_str(), &st) != 0)
      return "";
  }
  // Pipes, devices and sockets are refused; opening a pipe for reading could wait without end.
  return S_ISREG(st.st_mode) ? real : "";
}

void ServeFile(const std::string& path, hs::Request& req, hs::ResponseWriter& w) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // The file can vanish between StaticFile's check and this open. The size is taken from the open
  // descriptor, so it belongs to the file being read even if the name is replaced meanwhile.
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    hs::WritePlain(w, 404, "404 page not found");
    return;
  }
  w.Header().Set("Content-Type", ContentTypeOf(path));
  // A HEAD answer carries the length the file has but no body.
  if (req.method == "HEAD") {
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    close(fd);
    return;
  }
  w.WriteHeader(200);
  constexpr size_t kChunk = 256 * 1024;
  std::string buf(kChunk, '\0');
  // A file above 262144 bytes does not fit one read, so the response is flushed before the first
  // piece is written.
  bool stream = static_cast<size_t>(st.st_size) > kChunk;
  if (stream) w.Flush();
  for (;;) {
    ssize_t n = runtime::RunBlocking([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n <= 0) break;
    // A failed write ends the loop, as reading on for a connection that takes no more data is
    // pointless; the descriptor is still closed below.
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  close(fd);
}

// An upload lands piece by piece in a temporary file beside its name, renamed over the name
// once complete: the body is never held whole, and a failed upload leaves the old file as it was.
// Pieces are gathered into writes of kUploadWriteBytes, made off the connection's task.
class UploadFile {
 public:
  // Clearing the buffer lets one object take several file parts in turn, as the multipart branch
  // of HandleUpload does.
  Error Open(const std::string& dir, const std::string& name) {
    pending_.clear();
    return runtime::RunBlocking([&] { return file_.Open(dir + "/" + name, 0666); });
  }
  // Small pieces are only gathered, so an error returned here can concern data from earlier calls.
  Error Write(std::string_view data) {
    pending_.append(data);
    return pending_.size() >= kUploadWriteBytes ? WritePending() : Error();
  }
  Error Commit() {
    // The gathered rest must be written before the rename, or the file would land without its
    // tail.
    if (Error e = WritePending()) return e;
    return runtime::RunBlocking([&] { return file_.Commit(); });
  }
  // Drops the gathered data along with the temporary file. HandleUpload calls this after any
  // failure while streaming, even when no part had opened a file.
  void Abort() {
    pending_.clear();
    file_.Abort();
  }

 private:
  Error WritePending() {
    if (pending_.empty()) return {};
    Error e = runtime::RunBlocking([&] { return file_.Write(pending_); });
    // Cleared after a failure too, so the same bytes are never written a second time.
    pending_.clear();
    return e;
  }
  AtomicFileWriter file_;
  std::string pending_;
};

// The upload body, streamed: fn gets each piece as it arrives, then an empty one at the end.
Error StreamBody(hs::Request& req, int64_t limit, const std::function<Error(std::string_view)>& fn,
                 Error& read_error) {
  std::string piece;
  for (;;) {
    if (Error e = req.ReadBodyPiece(static_cast<size_t>(limit), piece)) {
      // Set only when reading the request failed. This lets the caller tell a broken connection or
      // body from an error returned by fn.
      read_error = e;
      return e;
    }
    if (Error e = fn(piece)) return e;
    // fn has already seen the empty piece here, and that call is where the parser finishes or the
    // file is committed.
    if (piece.empty()) return {};
  }
}

void HandleUpload(const std::string& dir, int64_t limit,
                  const std::map<std::string, std::string>& headers, hs::Request& req,
                  hs::ResponseWriter& w) {
  // Set before anything is answered, so the error responses and the OPTIONS reply carry the page's
  // headers as well.
  SetHeaders(w, headers);
  if (req.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  if (req.method != "POST" && req.method != "PUT") {
    hs::WritePlain(w, 405, "Method not allowed");
    return;
  }
  std::string content_type = req.header.Get("Content-Type");
  // rfind with position 0 tests only the start, so parameters such as the boundary may follow.
  bool multipart = content_type.rfind("multipart/form-data", 0) == 0;
  if (multipart) {
    auto boundary = MultipartBoundary(content_type);
    if (!boundary) {
      hs::WritePlain(w, 400, "Invalid multipart form: " + boundary.error().Text());
      return;
    }
    // Each file part is written as it is read and lands once its end is seen; files of earlier
    // parts stay when a later one fails.
    UploadFile file;
    // Set when a part's head arrives and read by the two callbacks after it: plain form fields
    // without a file name are skipped, not stored.
    bool is_file = false;
    // Zero means that no callback has failed. The callbacks record their own message here, since
    // the error alone does not say which step it came from.
    int status = 0;
    std::string failure;
    MultipartParser parser(
        *boundary, {
                       [&](const PartHead& h) -> Error {
                         is_file = h.has_filename && !h.filename.empty();
                         if (!is_file) return {};
                         std::string name = UploadFileName(h.filename);
                         Error e = name.empty()
                                       ? Error::New("invalid file name " + Quote(h.filename))
                                       : file.Open(dir, name);
                         if (e) {
                           status = 500;
                           failure = "Error creating file: " + e.Text();
                         }
                         return e;
                       },
                       [&](std::string_view d) -> Error {
                         if (!is_file) return {};
                         Error e = file.Write(d);
                         if (e) {
                           status = 500;
                           failure = "Error saving file: " + e.Text();
                         }
                         return e;
                       },
                       [&]() -> Error {
                         if (!is_file) return {};
                         Error e = file.Commit();
                         if (e) {
                           status = 500;
                           failure = "Error saving file: " + e.Text();
                         }
                         return e;
                       },
                   });
    Error read_error;
    Error e = StreamBody(
        req, limit,
        [&](std::string_view piece) {
          // The empty piece marks the end of the body, so the parser is told to finish and can
          // report a form that was cut short.
          return piece.empty() ? parser.Finish() : parser.Feed(piece);
        },
        read_error);
    if (e) {
      file.Abort();
      // A malformed form leaves status at 0 and is reported as a stream error, as is a failed
      // read. A failed file write has set 500 and "Error saving file", and that message is kept.
      if (status == 0 || read_error) {
        status = 500;
        failure = "Error reading upload stream: " + e.Text();
      }
      hs::WritePlain(w, status, failure);
      return;
    }
    hs::WritePlain(w, 200, "File uploaded successfully");
    return;
  }
  // Outside a multipart form the body is the file itself, so its name has to come from a header.
  std::string header_name = req.header.Get("X-Filename");
  if (header_name.empty()) {
    hs::WritePlain(w, 400, "Missing X-Filename");
    return;
  }
  std::string name = UploadFileName(header_name);
  if (name.empty()) {
    hs::WritePlain(w, 400, "Invalid X-Filename");
    return;
  }
  UploadFile file;
  if (Error e = file.Open(dir, name)) {
    hs::WritePlain(w, 500, e.Text());
    return;
  }
  Error read_error;
  // The commit happens only after the last piece, so a body that breaks off never replaces the old
  // file. An empty body goes straight to the commit and stores an empty file.
  Error e = StreamBody(
      req, limit,
      [&](std::string_view piece) { return piece.empty() ? file.Commit() : file.Write(piece); },
      read_error);
  if (e) {
    file.Abort();
    hs::WritePlain(w, 500, e.Text());
    return;
  }
  hs::WritePlain(w, 200, "File uploaded successfully");
}

// Any web page the user opens can send requests to these servers too: a cross-site form post
// to the upload route, or a page whose own name was rebound to loopback. As the control API
// does, only requests whose Host is an address or "localhost" (never a name that could have
// been rebound), and whose Origin, when there is one, is the application's page, a loopback
// page or this server's own origin, are served.
bool FromAllowedPage(const hs::Request& req) {
  if (!hub::route::IsLocalHostHeader(req.host)) return false;
  // Browsers leave Origin out of many plain GET requests, and tools outside a browser usually send
  // none, so its absence is accepted once the Host has passed.
  if (!req.header.Has("Origin")) return true;
  const std::string origin = req.header.Get("Origin");
  // Both schemes are compared because the request does not tell this function whether the server
  // uses TLS.
  return hub::route::IsTrustedOrigin(origin) || origin == "http://" + req.host ||
         origin == "https://" + req.host;
}

Json RequestHeaders(const hs::Headers& h) {
  Json out = Json::object();
  for (const auto& [k, v] : h.All()) out[k] = v;
  return out;
}

}  // namespace

// Reserves the id, checks the options, prepares folders and certificate, binds the address and
// then hands the listener to an accept task. "Success" therefore means that the port is bound, not
// that a request was served.
FlagResult App::StartServer(const std::string& address, const std::string& id,
                            const ServerOptions& options) {
  auto entry = std::make_shared<LocalServers::Entry>();
  {
    std::lock_guard lock(servers_->mu);
    if (servers_->entries.count(id)) return FlagResult::Fail("server already exists");
    // The entry goes in before the slow steps, so two calls with the same id cannot both pass the
    // check above. Until the server is set, ListServer skips it and StopServer refuses it.
    servers_->entries[id] = entry;
  }
  // Every failure after the reservation has to return through this, or the id would stay taken by
  // a server that never started.
  auto release = [&](std::string text) {
    std::lock_guard lock(servers_->mu);
    servers_->entries.erase(id);
    return FlagResult::Fail(std::move(text));
  };
  // A feature needs both its folder and its route; with one of them empty it is off and reports no
  // error.
  bool has_static = !options.StaticPath.empty() && !options.StaticRoute.empty();
  bool has_upload = !options.UploadPath.empty() && !options.UploadRoute.empty();
  if (has_static && !ValidRoute(options.StaticRoute))
    return release("Invalid static route: " + Quote(options.StaticRoute));
  if (has_upload && !ValidRoute(options.UploadRoute))
    return release("Invalid upload route: " + Quote(options.UploadRoute));
  if (has_static && has_upload && options.StaticRoute == options.UploadRoute)
    return release("Invalid upload route: " + Quote(options.UploadRoute) + " is the static route");
  std::string static_root;
  if (has_static) {
    char buf[PATH_MAX];
    std::string p = ResolvePath(options.StaticPath);
    // StaticFile compares resolved paths with this root, so the root has to be resolved as well,
    // or a link in it would make every file look foreign.
    static_root = realpath(p.c_str(), buf) ? std::string(buf) : p;
  }
  std::string upload_dir;
  if (has_upload) {
    upload_dir = ResolvePath(options.UploadPath);
    if (Error e = MakeDirAll(upload_dir, 0777))
      return release("Failed to create upload directory: " + e.Text());
  }
  listener::local::ServerTLSPtr tls;
  // Without both files tls stays null, and the connection tasks then serve plain HTTP.
  if (!options.Cert.empty() && !options.Key.empty()) {
    auto read = [](const std::string& page_path) -> Result<std::string> {
      std::string path = ResolvePath(page_path);
      std::ifstream f(path, std::ios::binary);
      if (!f) return PathError("open", path, errno);
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    };
    auto cert = read(options.Cert);
    if (!cert) return release("Failed to load TLS cert: " + cert.error().Text());
    auto key = read(options.Key);
    if (!key) return release("Failed to load TLS cert: " + key.error().Text());
    listener::config::AuthServer settings;
    settings.Certificate = *cert;
    settings.PrivateKey = *key;
    auto built = listener::local::BuildServerTLS(settings);
    // A build can succeed and still hold no key pair, so the null pointer counts as a failure too.
    if (!built || !*built)
      return release("Failed to load TLS cert: " +
                     (built ? std::string("no key pair") : built.error().Text()));
    tls = *built;
  }
  // An empty host listens on loopback only; a page that wants every interface says 0.0.0.0.
  std::string listen_addr = address;
  if (listen_addr.empty() || listen_addr[0] == ':')
    listen_addr = "127.0.0.1" + (listen_addr.empty() ? ":80" : listen_addr);
  auto listener = net::Listen("tcp", listen_addr);
  if (!listener) return release("Failed to bind address: " + listener.error().Text());

  int64_t upload_limit = options.MaxUploadSize > 0 ? options.MaxUploadSize : kDefaultMaxUpload;
  // The entry owns the server, which owns the handler. A strong pointer in the handler would close
  // that circle and keep all three alive after a stop.
  std::weak_ptr<LocalServers::Entry> weak = entry;
  hs::Handler handler = [this, id, options, has_static, has_upload, static_root, upload_dir,
                         upload_limit, weak](hs::Request& req, hs::ResponseWriter& w) {
    // Checked ahead of the routing, so it covers static files, uploads and requests for the page
    // alike.
    if (!FromAllowedPage(req)) {
      hs::WritePlain(w, 403, "Forbidden");
      return;
    }
    auto path = hs::PathUnescape(req.path);
    // Routes are matched against the decoded path; one that cannot be decoded is used as it came.
    std::string decoded = path ? *path : req.path;
    if (has_static && RouteMatches(options.StaticRoute, decoded)) {
      SetHeaders(w, options.StaticHeaders);
      if (req.method == "OPTIONS") {
        w.WriteHeader(204);
        return;
      }
      // The rest after the route is looked up below the root: with route "/static/",
      // "/static/js/a.js" gives "js/a.js". A request for the route itself gives "", the root
      // folder and so its index.html.
      std::string file = StaticFile(static_root, decoded.substr(options.StaticRoute.size()));
      if (file.empty()) {
        hs::WritePlain(w, 404, "404 page not found");
        return;
      }
      ServeFile(file, req, w);
      return;
    }
    if (has_upload && RouteMatches(options.UploadRoute, decoded)) {
      HandleUpload(upload_dir, upload_limit, options.UploadHeaders, req, w);
      return;
    }
    // Everything else goes to the page, which answers with an event named by the request.
    auto body = req.ReadBody(kMaxForwardedBody);
    if (!body || body->over_limit) {
      hs::WritePlain(
          w, 500,
          "Failed to read request body: " +
              (body ? std::string("http: request body too large") : body.error().Text()));
      return;
    }
    // The counter is shared by all servers of the registry; id "web" gives event names such as
    // "web1" and "web2".
    std::string request_id = id + std::to_string(++servers_->requests);
    // Both are shared with the event callback, which may still be running when the handler has
    // given up and returned.
    auto answered = std::make_shared<Signal>();
    auto answer = std::make_shared<std::pair<std::mutex, std::optional<ResponseData>>>();
    // Subscribed before the request is emitted, since a quick answer would otherwise find no
    // listener. Only the first answer counts.
    events_.On(request_id, [answered, answer](const Json& values) {
      std::lock_guard lock(answer->first);
      if (answer->second) return;
      answer->second = BuildResponse(values);
      answered->Fire();
    });
    std::string target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
    // The body can hold any bytes, which JSON text cannot carry, hence the Base64.
    Emit(id, Json::array({request_id, req.method, target, RequestHeaders(req.header),
                          Base64Encode(body->data)}));
    auto entry = weak.lock();
    Signal::Subscription sub;
    // Stopping the server ends the wait early. With no answer stored, the request then gets the
    // same 504 as after the full 60 seconds.
    if (entry) sub = entry->closed->OnFire([answered] { answered->Fire(); });
    answered->WaitFor(std::chrono::seconds(60));
    if (entry) entry->closed->Unsubscribe(sub);
    // Both subscriptions belong to this one request and would pile up if they were left behind.
    events_.OffAll(request_id);
    std::optional<ResponseData> got;
    {
      // A late answer may be in the callback at this moment, so the value is copied under the same
      // lock.
      std::lock_guard lock(answer->first);
      got = answer->second;
    }
    if (!got) {
      hs::WritePlain(w, 504, "Request timed out");
      return;
    }
    // The page chooses the status freely; a value without exactly three digits cannot go into a
    // status line and becomes a 500.
    if (got->status < 100 || got->status > 999) {
      hs::WritePlain(w, 500, "invalid status code " + std::to_string(got->status));
      return;
    }
    SetHeaders(w, got->headers);
    w.WriteHeader(static_cast<int>(got->status));
    // The status has already been sent, so a failure here can only be logged.
    if (Error e = w.Write(got->body))
      std::fprintf(stderr, "%s\n",
                   Format("Failed to write response for %s: %v", request_id, e).c_str());
  };
  auto server = std::make_shared<hs::Server>(handler);
  {
    std::lock_guard lock(servers_->mu);
    // Set under one lock, so StopServer, which checks the server only, can rely on the listener
    // too.
    entry->server = server;
    entry->listener = *listener;
  }
  net::ListenerPtr ln = *listener;
  // The accept task keeps the registry itself alive, as it may have to remove its entry when
  // accepting fails.
  std::shared_ptr<LocalServers> registry = servers_;
  auto accept_done = entry->accept_done;
  StartTask("local-server", [server, ln, tls, registry, id, listen_addr, weak, accept_done] {
    for (;;) {
      auto conn = ln->Accept();
      if (!conn) {
        // Fired before anything else, so that a stop waiting for the port goes on without delay.
        accept_done->Fire();
        auto entry = weak.lock();
        // A fired signal means the listener was closed on purpose. Otherwise the error is logged
        // and the dead server leaves the registry.
        if (entry && !entry->closed->Fired()) {
          std::fprintf(stderr, "%s\n",
                       Format("Server error on %s: %v", listen_addr, conn.error()).c_str());
          std::lock_guard lock(registry->mu);
          auto it = registry->entries.find(id);
          // The id may have been given to a new server in the meantime, so only this task's own
          // entry is erased.
          if (it != registry->entries.end() && it->second == entry) registry->entries.erase(it);
        }
        return;
      }
      // Each connection gets its own task, TLS handshake included, so a slow client does not hold
      // up the next Accept.
      StartTask("local-server-conn", [server, tls, c = *conn] {
        net::ConnPtr served = c;
        if (tls) {
          auto wrapped = tls->Handshake(c);
          if (!wrapped) {
            c->Close();
            return;
          }
          served = *wrapped;
        }
        server->ServeConn(served);
      });
    }
  });
  return FlagResult::Ok("Success");
}

FlagResult App::StopServer(const std::string& id) {
  std::shared_ptr<LocalServers::Entry> entry;
  {
    std::lock_guard lock(servers_->mu);
    auto it = servers_->entries.find(id);
    if (it == servers_->entries.end()) return FlagResult::Fail("server not found");
    if (!it->second->server) return FlagResult::Fail("invalid server type");
    entry = it->second;
    // Removed under the lock before the slow part, so a second stop of the same id gets "server
    // not found" and does not close it twice.
    servers_->entries.erase(it);
  }
  entry->closed->Fire();
  entry->listener->Close();
  // Waiting for the last Accept lets the page start a new server on the same port right after this
  // call; the wait gives up after five seconds.
  entry->accept_done->WaitFor(std::chrono::seconds(5));
  entry->server->Close();
  return FlagResult::Ok("Success");
}

FlagResult App::ListServer() {
  std::lock_guard lock(servers_->mu);
  std::string out;
  for (const auto& [id, e] : servers_->entries) {
    // Servers still starting are left out. The others are joined in the map's key order, for
    // example "a|b", and no server gives "".
    if (!e->server) continue;
    if (!out.empty()) out += '|';
    out += id;
  }
  return FlagResult::Ok(out);
}

}  // namespace torvane::app::bridge
