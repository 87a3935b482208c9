/*
 * Turns the identity a CI job already has into a short-lived deploy token. federatedToken drives
 * the work: detect picks a row of the provider table, that row's fetchToken gives the job's OIDC
 * token, and exchange posts it for the deploy token. The audience asked for and the exchange
 * address both come from the one pinned endpoint. A step that fails ends the chain, and its error
 * goes back in the Result. Nothing is kept between calls except the constant table.
 */
#include "deployer/oidc.h"

#include "deployer/endpoint.h"

#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace vt {
namespace {

// 1 << 20 is 1,048,576, ample for a JSON reply that carries one token. Both requests use it in
// their read rules.
constexpr size_t kReplyLimit = 1 << 20;

Error ciTokenFailed(std::string msg) { return errf(code::kCITokenFailed, std::move(msg)); }

}  // namespace

// The names move into the returned closure, so the test does not depend on the caller's vector. An
// empty list passes, since no name can fail.
std::function<bool(const Getenv&)> allSet(std::vector<std::string> names) {
  return [names = std::move(names)](const Getenv& getenv) {
    for (const std::string& n : names)
      if (text::trim(getenv(n)).empty()) return false;
    return true;
  };
}

std::function<Result<std::string>(http::Client&, const Getenv&, const std::string&)> envToken(std::string name) {
  // An unset variable gives an empty string, not an error, so the caller has to test for that, as
  // federatedToken does. The client and the audience are taken only to match the signature of
  // fetchToken.
  return [name = std::move(name)](http::Client&, const Getenv& getenv, const std::string&) -> Result<std::string> {
    return text::trim(getenv(name));
  };
}

Result<std::string> githubToken(http::Client& client, const Getenv& getenv, const std::string& audience) {
  const std::string requestURL = text::trim(getenv(env::kGitHubRequestURL));
  const std::string credential = text::trim(getenv(env::kGitHubRequestToken));
  auto u = url::parse(requestURL);
  if (!u) return failed(ciTokenFailed("the Actions token service URL is malformed"));

  // An audience already in the URL is dropped, so exactly one is sent. With the query
  // "b=2&audience=x&a=1" and the audience "app", the result is "a=1&audience=app&b=2", because
  // encodeSorted orders by name.
  url::Pairs pairs;
  for (auto& p : url::parseQuery(u->rawQuery))
    if (p.first != "audience") pairs.push_back(std::move(p));
  pairs.emplace_back("audience", audience);
  const std::string target = u->withQuery(url::encodeSorted(pairs));

  auto req = http::newRequest("GET", target);
  // Without a request this is a plain success, so the error branch below must look at req before
  // it reads headers.error().
  Status headers = req ? http::setHeader(*req, "Authorization", "Bearer " + credential) : Status{};
  if (req && headers) headers = http::setHeader(*req, "Accept", "application/json");
  if (!req || !headers)
    return failed(ciTokenFailed(text::cat("could not build the Actions token request: ",
                                          req ? headers.error().text() : req.error().text())));
  // A refusal is reported from its status alone, so only a 200 reply gets a limit above zero.
  req->read = [](int status) { return status == 200 ? http::ReadRule{kReplyLimit, true} : http::ReadRule{0, false}; };
  auto resp = client.send(*req);
  if (!resp) return failed(ciTokenFailed(text::cat("could not reach the Actions token service: ", resp.error().text())));
  if (resp->status != 200)
    return failed(ciTokenFailed(text::cat("the Actions token service refused the request (HTTP ", resp->status,
                                          "); the job needs `permissions: id-token: write`")));
  std::string value;
  auto v = json::parse(resp->body, json::Extent::firstValue);
  // An empty value counts as no token, so success from here always means a non-empty string.
  if (!v || !json::readRecord(*v, {{"value", &value}}) || value.empty())
    return failed(ciTokenFailed("the Actions token service returned no token"));
  return value;
}

const std::vector<ciProvider>& providers() {
  // A local static is built once, even under threads, and keeps its address, so the pointers
  // detect hands out stay valid. Row order is priority, and each row's test covers the variables
  // its own fetcher reads.
  static const std::vector<ciProvider> table = {
      {"GitHub Actions", allSet({env::kGitHubRequestURL, env::kGitHubRequestToken}), githubToken},
      {"GitLab CI", allSet({env::kGitLabToken}), envToken(env::kGitLabToken)},
      {"Bitbucket Pipelines", allSet({env::kBitbucketToken}), envToken(env::kBitbucketToken)},
  };
  return table;
}

// With both the GitHub and the GitLab variables set, the GitHub row wins because it comes first.
const ciProvider* detect(const Getenv& getenv) {
  for (const ciProvider& p : providers())
    if (p.detected(getenv)) return &p;
  return nullptr;
}

Result<Federated> federatedToken(http::Client& client, const Pin& pin, const Getenv& getenv, const siteTarget& target,
                                 const OnSecret& onSecret) {
  const ciProvider* provider = detect(getenv);
  if (provider == nullptr)
    return failed(errf(code::kTokenNotSet,
                       messageLines({"VANTREEL_TOKEN is not set (generate one in the workspace under Settings \u2192 "
                                     "Deploy tokens).",
                                     "In CI you can leave it unset and authenticate as the job instead: grant",
                                     "`permissions: id-token: write` in GitHub Actions, declare an id_token named",
                                     "VANTREEL_OIDC_TOKEN in GitLab CI, or set `oidc: true` in Bitbucket Pipelines"})));
  auto endpoint = pinnedEndpoint(pin);
  if (!endpoint) return failed(endpoint.error());
  // The OIDC token is requested for the origin of the same endpoint that the exchange URL is built
  // from, so the two cannot drift apart.
  auto audience = originOf(*endpoint);
  if (!audience) return failed(audience.error());
  auto oidcToken = provider->fetchToken(client, getenv, *audience);
  if (!oidcToken) return failed(oidcToken.error());
  // This has to stay ahead of exchange, which puts the token on the wire.
  onSecret(*oidcToken);
  // Needed for the providers that read a variable, since envToken reports an empty value as
  // success.
  if (oidcToken->empty())
    return failed(errf(code::kCITokenFailed, text::cat(provider->name, " provided no OIDC token for this job")));
  auto token = exchange(client, exchangeURLFrom(*endpoint), *oidcToken, target);
  if (!token) return failed(token.error());
  onSecret(*token);
  return Federated{std::move(*token), provider};
}

Result<std::string> exchange(http::Client& client, const std::string& exchangeURL, const std::string& oidcToken,
                             const siteTarget& target) {
  url::Pairs form = {{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                     {"subject_token", oidcToken},
                     {"subject_token_type", "urn:ietf:params:oauth:token-type:id_token"}};
  // An unset target field is left out instead of being sent empty. With only a host, the names go
  // out as grant_type, site_host, subject_token, subject_token_type.
  if (!target.host.empty()) form.emplace_back("site_host", target.host);
  if (!target.trust.empty()) form.emplace_back("trust_id", target.trust);
  // The form's fields in byte order of their names.
  const std::string body = url::encodeSorted(form);

  // One message for a request that cannot be built, a header that is refused and a transfer that
  // fails. It names the URL but not the form, which holds the token.
  const auto unreachable = [&exchangeURL](const Error& e) {
    return failed(errf(code::kExchangeFailed, text::cat("could not reach ", exchangeURL, ": ", e.text())));
  };
  auto req = http::newRequest("POST", exchangeURL, body);
  if (!req) return unreachable(req.error());
  if (auto s = http::setHeader(*req, "Content-Type", "application/x-www-form-urlencoded"); !s)
    return unreachable(s.error());
  // Every reply of the exchange, success or refusal, is one JSON value.
  req->read = [](int) { return http::ReadRule{kReplyLimit, true}; };
  auto resp = client.send(*req);
  if (!resp) return unreachable(resp.error());

  // Parsed before the status is looked at because both outcomes use it. A reply that is not JSON
  // is no error yet: outside 200 it only changes the hint.
  auto v = json::parse(resp->body, json::Extent::wholeText);
  if (resp->status == 200) {
    std::string token;
    if (!v || !json::readRecord(*v, {{"access_token", &token}}) || token.empty())
      return failed(errf(code::kExchangeFailed, "the deploy endpoint returned no access token"));
    return token;
  }
  std::string error, description;
  // The result is ignored on purpose: a non-empty error field alone decides between "refused" and
  // "failed". An error "invalid_grant" described as "wrong branch" reads "(invalid_grant: wrong
  // branch)".
  if (v) (void)json::readRecord(*v, {{"error", &error}, {"error_description", &description}});
  if (!error.empty())
    return failed(errf(code::kExchangeRefused,
                       messageLines({text::cat("this pipeline is not trusted to deploy (", error, ": ", description, ")."),
                                     "Check the workspace's CI trust: the repository, and the branch if the trust "
                                     "names one"})));
  return failed(errf(code::kExchangeFailed,
                     messageLines({text::cat("the deploy endpoint refused the exchange (HTTP ", resp->status, ")"),
                                   replyHint(*resp, v.has_value())})));
}

}  // namespace vt
