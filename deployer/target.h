#pragma once
// The site target of a CI deploy: which trust to exchange under, and the
// site URL whose host names the site and whose path names the app.
#include <functional>
#include <string>

#include "deployer/errors.h"
#include "deployer/env.h"
#include "platform/url.h"

namespace vt {

struct siteTarget {
  std::string trust;   ///< the CI trust to exchange under, or empty
  std::string host;    ///< the site URL's host with its port
  std::string path;    ///< decoded, without trailing "/", "/" for the root
  std::string scheme;  ///< lower case
};

using url::canonicalPath;

/// A non-empty flag value unchanged, else the environment value trimmed.
std::string firstSet(const std::string& flag, const std::string& env);

/// Resolves --trust / VANTREEL_TRUST_ID and --site-url / VANTREEL_SITE_URL.
[[nodiscard]] Result<siteTarget> resolvedTarget(const std::string& trustFlag, const std::string& siteFlag,
                                                bool tokenSet, const Getenv& getenv);

/// The site and app a site URL names: its scheme, host and path, with no
/// trust yet.
[[nodiscard]] Result<siteTarget> parseSiteURL(const std::string& text);

}  // namespace vt
