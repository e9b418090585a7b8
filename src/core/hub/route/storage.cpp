// /storage/{key}, /dns/query and /cache.
#include "core/common/encoding/format.h"
#include "core/component/cachefile/cachefile.h"
#include "core/hub/route/common.h"
#include "core/hub/route/routes.h"

namespace torvane::hub::route {

component::cachefile::CacheFile& CacheFileStorage::File() {
  return file_ ? *file_ : component::cachefile::Cache();
}

std::optional<std::string> CacheFileStorage::GetStorage(std::string_view key) { return File().GetStorage(key); }

Error CacheFileStorage::SetStorage(std::string_view key, std::string value) { return File().SetStorage(key, value); }

void CacheFileStorage::DeleteStorage(std::string_view key) { File().DeleteStorage(key); }

void RegisterStorageRoutes(httpserver::Router& api, const Services& services) {
  auto store = services.storage;
  httpserver::Router r = api.Route("/storage");

  r.Get("/{key}", [store](httpserver::Request& req, httpserver::ResponseWriter& w) {
    std::optional<std::string> doc;
    if (store) doc = store->GetStorage(GetEscapeParam(req, "key"));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(httpserver::kStatusOK);
    w.Write(doc && !doc->empty() ? *doc : std::string("null"));
  });

  r.Put("/{key}", [store](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // Read no more than one byte past the limit: a longer body is refused without holding it.
    auto body = req.ReadBody(StorageStore::kMaxValue);
    if (!body.ok()) return RenderError(w, httpserver::kStatusBadRequest, body.error().Text());
    if (body->over_limit) return RenderError(w, httpserver::kStatusRequestEntityTooLarge, "payload exceeds 1MB limit");
    if (!nlohmann::json::accept(body->data)) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
    const std::string key = GetEscapeParam(req, "key");
    if (key.size() > StorageStore::kMaxKey) {
      return RenderError(w, httpserver::kStatusBadRequest, Format("storage key exceeds %d bytes", StorageStore::kMaxKey));
    }
    if (!store) return RenderError(w, httpserver::kStatusInternalServerError, "storage is not available");
    if (Error e = store->SetStorage(key, std::move(body->data))) {
      return RenderError(w, httpserver::kStatusInternalServerError, Format("storage not saved: %s", e.Text()));
    }
    RenderNoContent(w);
  });

  r.Delete("/{key}", [store](httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (store) store->DeleteStorage(GetEscapeParam(req, "key"));
    RenderNoContent(w);
  });
}

void RegisterDNSRoutes(httpserver::Router& api) {
  api.Get("/dns/query", [](httpserver::Request&, httpserver::ResponseWriter& w) {
    RenderError(w, httpserver::kStatusInternalServerError, "DNS section is disabled");
  });
}

void RegisterCacheRoutes(httpserver::Router& api) {
  // Without a resolver there is neither a fake-IP pool nor an answer cache to flush.
  api.Post("/cache/fakeip/flush", [](httpserver::Request&, httpserver::ResponseWriter& w) { RenderNoContent(w); });
  api.Post("/cache/dns/flush", [](httpserver::Request&, httpserver::ResponseWriter& w) { RenderNoContent(w); });
}

}  // namespace torvane::hub::route
