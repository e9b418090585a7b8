// /storage/{key}, /dns/query and /cache.
#include <random>

#include "core/common/encoding/format.h"
#include "core/component/cachefile/cachefile.h"
#include "core/dns/enhancer.h"
#include "core/dns/resolver.h"
#include "core/hub/route/common.h"
#include "core/hub/route/routes.h"

namespace torvane::hub::route {

// Chosen on each call rather than in the constructor, so making a store without a file does not
// yet touch the core's cache file.
component::cachefile::CacheFile& CacheFileStorage::File() {
  return file_ ? *file_ : component::cachefile::Cache();
}

std::optional<std::string> CacheFileStorage::GetStorage(std::string_view key) {
  return File().GetStorage(key);
}

Error CacheFileStorage::SetStorage(std::string_view key, std::string value) {
  return File().SetStorage(key, value);
}

void CacheFileStorage::DeleteStorage(std::string_view key) { File().DeleteStorage(key); }

// The handlers capture their own shared_ptr to the store, which keeps it alive after the caller's
// services are gone. The store may be null, so each handler tests it.
void RegisterStorageRoutes(httpserver::Router& api, const Services& services) {
  auto store = services.storage;
  httpserver::Router r = api.Route("/storage");

  r.Get("/{key}", [store](httpserver::Request& req, httpserver::ResponseWriter& w) {
    std::optional<std::string> doc;
    if (store) doc = store->GetStorage(GetEscapeParam(req, "key"));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(httpserver::kStatusOK);
    // An absent store, an unknown key and an empty document all answer 200 with the body null, so
    // the client still receives valid JSON.
    w.Write(doc && !doc->empty() ? *doc : std::string("null"));
  });

  r.Put("/{key}", [store](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // Read no more than one byte past the limit: a longer body is refused without holding it.
    auto body = req.ReadBody(StorageStore::kMaxValue);
    if (!body.ok()) return RenderError(w, httpserver::kStatusBadRequest, body.error().Text());
    // Tested before the syntax check, so that an oversized body is answered as 413 and not as
    // malformed JSON.
    if (body->over_limit)
      return RenderError(w, httpserver::kStatusRequestEntityTooLarge, "payload exceeds 1MB limit");
    // Only checks the syntax; the bytes are stored as they came, which lets the GET route send
    // them back unparsed. An empty body is not valid JSON and is refused here.
    if (!nlohmann::json::accept(body->data))
      return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
    const std::string key = GetEscapeParam(req, "key");
    // The store has the same limit, but its refusal would reach the client as a 500 below; testing
    // here makes it a 400.
    if (key.size() > StorageStore::kMaxKey) {
      return RenderError(w, httpserver::kStatusBadRequest,
                         Format("storage key exceeds %d bytes", StorageStore::kMaxKey));
    }
    if (!store)
      return RenderError(w, httpserver::kStatusInternalServerError, "storage is not available");
    // A true Error means the document was not kept, for instance because the cache file is closed.
    if (Error e = store->SetStorage(key, std::move(body->data))) {
      return RenderError(w, httpserver::kStatusInternalServerError,
                         Format("storage not saved: %s", e.Text()));
    }
    RenderNoContent(w);
  });

  r.Delete("/{key}", [store](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // Deleting is idempotent for the client: the answer is 204 whether or not there was a
    // document, or even a store.
    if (store) store->DeleteStorage(GetEscapeParam(req, "key"));
    RenderNoContent(w);
  });
}

namespace {

// A record as the query route shows it: its presentation text without owner, TTL, class and type.
nlohmann::ordered_json RecordJson(const dns::Message& m, dns::Section s, size_t i) {
  std::string text = m.RecordText(s, i);
  size_t pos = 0;
  // Each pass skips one field and the blanks after it. For "example.com. 300 IN MX 10
  // mail.example.com." the four passes stop at "300", "IN", "MX" and "10", so the data is "10
  // mail.example.com." with its inner space kept.
  for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
    pos = text.find_first_of(" \t", pos);
    if (pos != std::string::npos) pos = text.find_first_not_of(" \t", pos);
  }
  nlohmann::ordered_json r;
  r["name"] = m.RecordName(s, i);
  r["type"] = m.RecordType(s, i);
  r["TTL"] = m.RecordTtl(s, i);
  // A record without data leaves pos at npos, where substr would throw.
  r["data"] = pos == std::string::npos ? std::string() : text.substr(pos);
  return r;
}

}  // namespace

// Nothing is captured: the resolvers are looked up on each request, so ones installed after
// registration are used.
void RegisterDNSRoutes(httpserver::Router& api) {
  api.Get("/dns/query", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
    auto rs = dns::CurrentResolvers();
    if (!rs.Main) return RenderError(w, 500, "DNS section is disabled");
    std::string name = req.Query("name");
    std::string type_text = req.Query("type");
    if (type_text.empty()) type_text = "A";
    auto type = dns::TypeByName(type_text);
    if (!type) return RenderError(w, 400, "invalid query type");
    // The message ID has 16 bits, so the cast keeps the low half of a wider random number.
    dns::Message q =
        dns::Message::NewQuery(name, *type, static_cast<uint16_t>(std::random_device{}()));
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto reply = rs.Main->Exchange(ctx, q);
    // Called before the reply is examined, so the error return below also releases the timeout.
    cancel();
    if (!reply.ok()) return RenderError(w, 500, reply.error().Text());
    nlohmann::ordered_json out;
    // A reply carrying a DNS error code is still a 200 here, for example Status 3 for NXDOMAIN;
    // the 500 above is for an exchange that gave no reply.
    out["Status"] = reply->Rcode();
    out["Question"] = nlohmann::ordered_json::array();
    for (const auto& question : reply->Questions())
      out["Question"].push_back(
          {{"Name", question.name}, {"Qtype", question.type}, {"Qclass", question.cls}});
    out["TC"] = reply->Truncated();
    out["RD"] = reply->RecursionDesired();
    out["RA"] = reply->RecursionAvailable();
    out["AD"] = reply->AuthenticatedData();
    out["CD"] = reply->CheckingDisabled();
    const std::pair<const char*, dns::Section> sections[] = {
        {"Answer", dns::Section::Answer},
        {"Authority", dns::Section::Authority},
        {"Additional", dns::Section::Additional}};
    for (const auto& [key, section] : sections) {
      // An empty section is left out altogether, unlike Question, which is present even as an
      // empty array.
      if (reply->Count(section) == 0) continue;
      auto list = nlohmann::ordered_json::array();
      for (size_t i = 0; i < reply->Count(section); ++i)
        list.push_back(RecordJson(*reply, section, i));
      out[key] = std::move(list);
    }
    httpserver::WriteJson(w, 200, out);
  });
}

void RegisterCacheRoutes(httpserver::Router& api) {
  // Empties the installed fake-IP pools; allocation starts again at their first address.
  api.Post("/cache/fakeip/flush", [](httpserver::Request&, httpserver::ResponseWriter& w) {
    // Without an enhancer there is nothing to flush, and the answer is still 204.
    if (dns::EnhancerPtr e = dns::CurrentEnhancer())
      if (Error err = e->FlushFakeIP()) return RenderError(w, 400, err.Text());
    RenderNoContent(w);
  });
  api.Post("/cache/dns/flush", [](httpserver::Request&, httpserver::ResponseWriter& w) {
    dns::CurrentResolvers().ClearCache();
    RenderNoContent(w);
  });
}

}  // namespace torvane::hub::route
