#include "devservice/service.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/text.h"
#include "devservice/releasefiles.h"

namespace vt::dev {
namespace {

// Releases kept open take at most an eighth of the descriptors the system
// allows, one or two each: connections take half, replies a quarter.
Caches::Limits cacheLimits() {
  Caches::Limits l;
  l.releases = static_cast<size_t>(std::clamp<uint64_t>(fs::openFileLimit() / 8, 16, l.releases));
  return l;
}

}  // namespace

Result<std::unique_ptr<Service>> Service::open(ServeConfig config, std::string secret) {
  auto store = Store::open(config.dataDir + "/vt-devservice.db");
  if (!store) return failed(store.error());
  if (auto s = Retention::recover(**store, DataDir(config.dataDir)); !s) return failed(s.error());
  std::unique_ptr<Service> service(new Service(std::move(config), std::move(secret), std::move(*store)));
  // Releases that can go live are checked whole once, so that one cut
  // short while the service was down is named at once.
  auto ids = service->store_->releaseIds();
  if (!ids) return failed(ids.error());
  for (const std::string& id : *ids) {
    auto r = service->store_->release(id);
    if (!r) return failed(r.error());
    if (!*r || ((*r)->state != ReleaseState::ready && (*r)->state != ReleaseState::published)) continue;
    if (auto files = ReleaseFiles::open(service->dir_.release(id), id); !files)
      service->sites_.noteTrouble(id, files.error().text());
  }
  return service;
}

Service::Service(ServeConfig config, std::string secret, std::unique_ptr<Store> store)
    : config_(std::move(config)),
      secret_(std::move(secret)),
      dir_(config_.dataDir),
      store_(std::move(store)),
      caches_(cacheLimits()),
      retention_(*store_, caches_, dir_, config_.keptReleases, std::chrono::seconds(config_.unusedLifetime)),
      uploads_(*store_, retention_, dir_, events_, config_.maxUploads),
      api_(config_, secret_, *store_, caches_, retention_, uploads_, events_, urls_),
      sites_(config_, *store_, caches_, dir_, events_, urls_) {
  store_->setOnAppsChanged([this](const std::string& site) { caches_.appsChanged(site); });
}

Service::~Service() = default;

void Service::setPublicBase(std::string base, std::optional<int> sitePort) { urls_.set(std::move(base), sitePort); }

Begin Service::handle(const HttpRequest& req) {
  // Bodies are taken as they are sent: a compressed one would cost memory
  // or disk out of all proportion to what arrives.
  if (const std::string enc = text::toLower(text::trim(req.header("Content-Encoding"))); !enc.empty() && enc != "identity")
    return answered(415, "request bodies are not decoded; send them without Content-Encoding");
  if (auto served = sites_.handle(req)) return answered(std::move(*served));
  return api_.handle(req);
}

}  // namespace vt::dev
