/*
 * Holds the parts of HTTP handling that need no connection: header names, percent-decoding, query
 * parameters, body access and plain text replies. The header methods pass each name through
 * CanonicalHeaderKey, so lookups ignore case. A request decodes its query on first use and keeps
 * the result. Its body comes from a source either whole, and is then kept, or in pieces, and
 * reading it whole rules out pieces afterwards.
 */
#include "core/common/http/server/http.h"

#include <boost/beast/http/status.hpp>

#include "core/common/encoding/format.h"

namespace torvane::httpserver {

namespace {

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Error ErrBadEscape = Error::Sentinel("invalid URL escape");

// Turns "%41" into 4 * 16 + 1 = 65, the letter A. The first bad escape fails the whole text. Only
// query strings read "+" as a blank; in a path it stands for itself.
Result<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2, so i + 2 reaches the end and is
      // refused.
      if (i + 2 >= s.size()) {
        return Error::Wrap(Format("invalid URL escape %q", std::string(s.substr(i, 3))),
                           ErrBadEscape);
      }
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return Error::Wrap(Format("invalid URL escape %q", std::string(s.substr(i, 3))),
                           ErrBadEscape);
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// "content-TYPE" becomes "Content-Type". A name with a character that is not allowed in a token
// comes back unchanged, so such names are matched with their case.
std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// An absent header and one with an empty value both give an empty string; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

bool Headers::Has(std::string_view name) const { return Values(name) != nullptr; }

// The pointer leads into fields_, so it must not be used after Del has removed that name.
const std::vector<std::string>* Headers::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

void Headers::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Headers::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Headers::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string Request::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void Request::ParseQuery() const {
  // Query and HasQuery both come through here. The flag is set before the work, so raw_query is
  // read once and a later change to it has no effect.
  if (query_parsed_) return;
  query_parsed_ = true;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A part that contains ";" is dropped whole and does not count as a separator. In "a=1&b" the
    // part "b" has no "=" and gets an empty value.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;  // a bad escape drops that pair only
    query_.emplace(std::move(*key), std::move(*value));
  }
}

std::string Request::Query(std::string_view name) const {
  ParseQuery();
  auto it = query_.find(name);
  return it == query_.end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view name) const {
  ParseQuery();
  return query_.find(name) != query_.end();
}

// The source is read at most once, so the limit of the first call decides. Later calls return the
// same body or the same error. A body over the limit is reported through over_limit, not as an
// error.
Result<Body> Request::ReadBody(size_t limit) {
  if (!body_read_) {
    body_read_ = true;
    if (body_src_) body_err_ = body_src_->ReadBody(limit, body_.data, body_.over_limit);
  }
  if (body_err_) return body_err_;
  return body_;
}

const Error ErrBodyTooLarge = Error::Sentinel("http: request body too large");

Error Request::ReadBodyPiece(size_t limit, std::string& piece) {
  piece.clear();
  if (body_read_) return Error::New("http: the body has been read whole already");
  // A request without a body gives an empty piece and no error.
  if (!body_src_) return Error();
  return body_src_->ReadBodyPiece(limit, piece);
}

Result<std::string> Request::BodyText() {
  auto body = ReadBody(default_limit_);
  if (!body.ok()) return body.error();
  // A caller who gets only the text could not see the over_limit flag, so here it becomes an
  // error.
  if (body->over_limit) return Error::New("http: request body too large");
  return body->data;
}

std::string_view StatusText(int status) {
  auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast returns this marker for codes it does not know; callers get an empty text instead.
  if (sv == "<unknown-status>") return {};
  return {sv.data(), sv.size()};
}

void WritePlain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from the text.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

}  // namespace torvane::httpserver
