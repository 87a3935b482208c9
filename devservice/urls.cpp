/*
 * Joins each URL from what set() stored, so set() has to run first: until then the base is empty
 * and the results are bare paths.
 */
#include "devservice/urls.h"

#include "platform/text.h"
#include "platform/url.h"

namespace vt::dev {

void PublicURLs::set(std::string base, std::optional<int> sitePort) {
  base_ = std::move(base);
  sitePort_ = sitePort;
  // A base that does not parse leaves the path and host empty, though base_ still goes into URLs
  // as given.
  const auto u = url::parse(base_);
  basePath_ = u ? text::trimTrailingSlashes(u->rawPath) : "";
  ownHost_ = u ? text::toLower(u->hostname()) : "";
}

std::string PublicURLs::upload(const Release& r) const { return base_ + "/v1/uploads/" + r.id + "?key=" + r.uploadKey; }

std::string PublicURLs::live(const App& app) const {
  const std::string path = url::canonicalPath(app.path);
  // The closing slash makes a page's relative links resolve inside the app: "/docs" becomes
  // "/docs/", while the root stays "/".
  const std::string folder = path == "/" ? "/" : path + "/";
  // A site named like an address has no origin of its own (an address is
  // the service's own Host).
  if (sitePort_ && app.site.find_first_not_of("0123456789.") != std::string::npos)
    return text::cat("http://", app.site, ".localhost:", std::to_string(*sitePort_), url::encodePath(folder));
  // Site "1.2" with path "/docs" ends in "/s/1.2/docs/", even with a site port.
  return base_ + "/s/" + url::encodePath(app.site + folder);
}

std::string PublicURLs::release(const std::string& id) const {
  if (sitePort_) return text::cat("http://", id, ".r.localhost:", std::to_string(*sitePort_), "/");
  return base_ + "/r/" + id + "/";
}

}  // namespace vt::dev
