#pragma once
// vt-devservice: a local stand-in for the deploy service. It speaks the
// service's side of every exchange vt-deploy makes (the API) and serves
// what it publishes (the sites), so the tool and a pipeline can be tried
// on one machine.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "devservice/api.h"
#include "devservice/caches.h"
#include "devservice/config.h"
#include "devservice/datadir.h"
#include "devservice/logs.h"
#include "devservice/retention.h"
#include "devservice/server.h"
#include "devservice/sites.h"
#include "devservice/store.h"
#include "devservice/upload.h"
#include "devservice/urls.h"

namespace vt::dev {

class Service {
 public:
  /// Opens the records in the data folder and clears what a stop or crash
  /// left half done.
  [[nodiscard]] static Result<std::unique_ptr<Service>> open(ServeConfig config, std::string secret);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Where the URLs it hands out lead (see PublicURLs::set); set before
  /// the first request.
  void setPublicBase(std::string base, std::optional<int> sitePort = std::nullopt);
  /// Answers a request whose headers are in: a site's, a release's or the
  /// overview's, else the API's.
  Begin handle(const HttpRequest& req);
  /// The service's log of what changed what is served.
  EventLog& events() { return events_; }

 private:
  Service(ServeConfig config, std::string secret, std::unique_ptr<Store> store);

  ServeConfig config_;
  std::string secret_;
  EventLog events_{std::cerr};
  DataDir dir_;
  std::unique_ptr<Store> store_;
  PublicURLs urls_;
  Caches caches_;
  Retention retention_;
  Uploads uploads_;
  Api api_;
  Sites sites_;
};

}  // namespace vt::dev
