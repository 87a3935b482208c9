#pragma once
// The URLs the stand-in hands out: where a release is uploaded, where an
// app is live, where a release can be looked at, and which Host names the
// service itself.
#include <optional>
#include <string>

#include "devservice/store.h"

namespace vt::dev {

class PublicURLs {
 public:
  /// The origin in upload URLs, and in live URLs under /s/: the listening
  /// address unless a public URL (behind a proxy or TLS front) was
  /// configured. With `sitePort` (a service a browser on this machine
  /// reaches as localhost, by plain HTTP), live URLs are each site's own
  /// origin instead, http://<site>.localhost:<sitePort>/, where absolute
  /// paths work as on the real service; a release's is
  /// http://<release>.r.localhost:<sitePort>/.
  void set(std::string base, std::optional<int> sitePort = std::nullopt);

  const std::string& base() const { return base_; }
  /// The public URL's path ("/base"), or "".
  const std::string& basePath() const { return basePath_; }
  /// The public URL's host, in lower case.
  const std::string& ownHost() const { return ownHost_; }
  std::string endpoint() const { return base_ + "/v1/releases"; }
  std::string upload(const Release& r) const;
  /// Each path segment encoded, so the URL leads back to this app whatever
  /// its path holds.
  std::string live(const App& app) const;
  std::string release(const std::string& id) const;

 private:
  std::string base_, basePath_, ownHost_;
  std::optional<int> sitePort_;
};

}  // namespace vt::dev
