#pragma once
// vt-devservice: a local stand-in for the deploy service. It speaks the
// service's side of every exchange vt-deploy makes (releases, upload,
// status, publish, apps, the OIDC token exchange) and serves what it
// publishes, so the tool and a pipeline can be tried on one machine.
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deployer/errors.h"
#include "devservice/config.h"
#include "devservice/releasefiles.h"
#include "devservice/server.h"
#include "devservice/statichost.h"
#include "devservice/store.h"
#include "devservice/tokens.h"

namespace vt::dev {

/// The largest upload, received into a file of its own.
inline constexpr uint64_t kMaxUpload = uint64_t{2} << 30;
/// Every other request body is JSON or a form, read into memory.
inline constexpr uint64_t kMaxRequest = uint64_t{1} << 20;
/// Releases kept open for serving, the most recently served.
inline constexpr size_t kOpenReleases = 32;

class Service {
 public:
  /// Opens the records in the data folder and clears what a stop or crash
  /// left half done: releases that were being received or extracted are
  /// failed and their files removed, and files no release owns go.
  [[nodiscard]] static Result<std::unique_ptr<Service>> open(ServeConfig config, std::string secret);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The origin in upload and live URLs: the listening address unless a
  /// public URL (behind a proxy or TLS front) was configured.
  void setPublicBase(std::string base);
  /// Answers a request whose headers are in.
  Begin handle(const HttpRequest& req);

 private:
  class Upload;
  Service(ServeConfig config, std::string secret, std::unique_ptr<Store> store);

  Begin createRelease(const HttpRequest& req, const Claims& claims);
  Begin upload(const HttpRequest& req, const std::string& id);
  Begin status(const HttpRequest& req, const Claims& claims, const std::string& id);
  Begin publish(const HttpRequest& req, const Claims& claims);
  Begin listApps(const Claims& claims);
  Begin createApp(const HttpRequest& req, const Claims& claims);
  Begin deleteApp(const Claims& claims, const std::string& id);
  Begin exchange(const HttpRequest& req);
  HttpResponse serveSite(const HttpRequest& req, const std::string& rest);
  HttpResponse serveRelease(const HttpRequest& req, const std::string& id, const std::string& inner);

  /// The caller's claims, or the 401 to answer with.
  std::optional<Claims> authorize(const HttpRequest& req, HttpResponse& refusal) const;
  std::string liveURL(const App& app) const;
  std::string releaseDir(const std::string& id) const;
  std::string uploadFile(const std::string& id) const;
  /// The site's apps, from a copy kept until they change.
  std::vector<App> appsOf(const std::string& site);
  void appsChanged(const std::string& site);
  /// The release's files, open for serving.
  Result<std::shared_ptr<ReleaseFiles>> releaseFiles(const std::string& id);
  /// Closes what is open of a release that goes.
  void forgetRelease(const std::string& id);
  /// Removes release folders on a thread of its own, after the reply.
  void removeLater(std::vector<std::string> ids);
  void pruneLater(const std::string& appId);
  void janitor();

  ServeConfig config_;
  std::string secret_;
  std::unique_ptr<Store> store_;
  std::string publicBase_, basePath_;

  std::mutex mu_;
  int uploading_ = 0;
  std::map<std::string, std::vector<App>> apps_;  // by site
  std::list<std::shared_ptr<ReleaseFiles>> open_;  // most recently served first
  InflatedCache inflated_;

  std::mutex janitorMu_;
  std::condition_variable janitorWake_;
  std::deque<std::string> toRemove_;   // release ids whose folders go
  std::deque<std::string> toPrune_;    // app ids
  bool stopping_ = false;
  std::thread janitor_;
};

}  // namespace vt::dev
