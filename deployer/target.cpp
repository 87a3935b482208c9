/*
 * Settles a deploy's trust and site from flags and environment, a non-empty flag winning over its
 * variable. The site text is parsed into scheme, host and path, and the trust is joined to that
 * result.
 */
#include "deployer/target.h"

#include "platform/text.h"
#include "platform/url.h"

namespace vt {

std::string firstSet(const std::string& flag, const std::string& env) {
  return flag.empty() ? text::trim(env) : flag;
}

Result<siteTarget> resolvedTarget(const std::string& trustFlag, const std::string& siteFlag, bool tokenSet,
                                  const Getenv& getenv) {
  siteTarget t;
  t.trust = firstSet(trustFlag, getenv("VANTREEL_TRUST_ID"));
  const std::string site = firstSet(siteFlag, getenv("VANTREEL_SITE_URL"));
  // Without a site the trust alone is returned, and tokenSet plays no part.
  if (site.empty()) return t;
  // This comes before parsing, so beside a token even a malformed site gets this error, whether it
  // came from the flag or the environment.
  if (tokenSet)
    return failed(errf(code::kTargetNotSettable,
                       "--site-url is for a CI trust; VANTREEL_TOKEN already names the site and app it deploys to"));
  auto parsed = parseSiteURL(site);
  if (!parsed) return failed(parsed.error());
  // parseSiteURL leaves the trust empty, so it is filled in here.
  parsed->trust = std::move(t.trust);
  return parsed;
}

Result<siteTarget> parseSiteURL(const std::string& input) {
  auto u = url::parse(text::trim(input));
  if (!u || u->scheme.empty() || u->host.empty())
    return failed(errf(code::kBadSiteURL, text::cat(text::quote(input),
                                                 " is not a site URL; give scheme and host, e.g. "
                                                 "https://www.example.com/preview")));
  if (!u->rawQuery.empty() || !u->fragment.empty())
    return failed(errf(code::kBadSiteURL, text::cat("a site URL carries no query or fragment: ", text::quote(input))));
  return siteTarget{"", u->host, canonicalPath(u->path), u->scheme};
}

}  // namespace vt
