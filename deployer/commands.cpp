#include "deployer/commands.h"

#include "build_info.h"
#include "deployer/client.h"
#include "deployer/oidc.h"
#include "deployer/token.h"
#include "deployer/zip.h"

namespace vt {

std::string deployedURL(const std::string& serviceURL, const siteTarget& target) {
  if (!serviceURL.empty()) return serviceURL;
  if (target.host.empty()) return "";
  return target.scheme + "://" + target.host + target.path;
}

namespace {

// The deploy token of a command: the stored one, or one exchanged for the
// CI job's identity, which is announced on the human writer.
struct Credential {
  std::string token;
  Result<tokenClaims> claims;
};

Result<Credential> credential(const std::string& stored, http::Client& client, const Pin& pin, const Getenv& getenv,
                              const siteTarget& target, const Reporter& r) {
  if (!stored.empty()) return Credential{stored, decodeClaims(stored)};
  auto federated = federatedToken(client, pin, getenv, target, [&r](std::string_view s) { r.secrets().add(s); });
  if (!federated) return failed(federated.error());
  auto claims = decodeClaims(federated->token);
  Credential c{std::move(federated->token), std::move(claims)};
  r.human() << "Authenticated with " << federated->provider->name << " OIDC"
            << trustSuffix(c.claims ? c.claims->trust : "") << "\n";
  return c;
}

// The service as one command talks to it.
api serviceFor(const Platform& platform, http::Client& client, const std::string& endpoint, const std::string& token,
               OnProgress progress = {}) {
  return api(client, endpoint, token, PollPolicy{kPollInterval, kReleaseTimeout, platform.now, platform.sleep},
             std::move(progress));
}

}  // namespace

int runDeploy(const DeployOptions& o, std::istream& in, const Reporter& r, const Getenv& getenv,
              const Platform& platform) {
  // A bad path is reported before anything touches the network.
  auto source = checkPath(o.path, *platform.files);
  if (!source) return r.fail(exitCodeFor(source.error()), source.error());

  const std::unique_ptr<http::Client> client = platform.makeClient(getenv);
  auto cred = credential(o.token, *client, o.pin, getenv, o.target, r);
  if (!cred) return r.fail(exitCodeFor(cred.error()), cred.error());
  if (!cred->claims) return r.fail(exitCodeFor(cred->claims.error()), cred->claims.error());
  const tokenClaims& claims = *cred->claims;
  r.secrets().addURLPassword(claims.url);
  auto endpoint = resolveEndpoint(o.pin, claims);
  if (!endpoint) return r.fail(exitCodeFor(endpoint.error()), endpoint.error());

  std::ostream& human = r.human();
  human << "Deploying to " << *endpoint << "\n";
  const std::string site = o.target.host.empty() ? claims.sid : o.target.host;
  if (!claims.aid.empty()) human << "  app " << claims.aid << " on site " << site << "\n";
  else if (!o.target.host.empty()) human << "  app " << o.target.path << " on site " << o.target.host << "\n";
  human << "  from " << o.path << "\n";
  if (!o.tags.empty()) human << "  tagged " << o.tags.str() << "\n";
  human << std::flush;

  if (!o.yes) {
    const Answer answer = confirm(in, human);
    // An unattended run that meets the prompt must not pass as a deploy:
    // input that ends without an answer, and is no terminal where a person
    // pressed Ctrl-D, is a missing --yes.
    if (answer == Answer::none && !platform.terminals.in) {
      human << "\n" << std::flush;
      return r.fail(kExitConfig,
                    errf(code::kBadUsage, "no answer to the confirmation prompt (standard input is not a terminal "
                                          "and ended); pass --yes to deploy unattended"));
    }
    if (answer != Answer::yes) {
      human << "Aborted.\n" << std::flush;
      return kExitOK;
    }
  }

  auto archive = bundle(*source, *platform.files, [&r](const Packed& p) { r.packing(p); });
  // Any failure while preparing the archive is the path's: a configuration error.
  if (!archive) return r.fail(kExitConfig, archive.error());

  api service = serviceFor(platform, *client, *endpoint, cred->token, [&r](const Progress& p) { r.progress(p); });
  if (claims.aid.empty() && !o.target.path.empty()) {
    auto id = service.ensureApp(o.target.path, o.target.path, o.createApp);
    if (!id) return r.fail(exitCodeFor(id.error()), id.error());
    service = service.forApp(*id);
  }
  auto result = service.deploy(archive->view(), o.tags);
  if (!result) return r.fail(exitCodeFor(result.error()), result.error());
  const std::string live = deployedURL(result->url, o.target);

  if (r.json()) {
    json::Object j = json::Object::object();
    j["releaseId"] = result->releaseId;
    if (!live.empty()) j["url"] = live;
    j["endpoint"] = *endpoint;
    j["status"] = "published";
    j["version"] = kVersion;
    if (!o.tags.empty()) j["tags"] = o.tags.toJSON();
    r.writeJSON(j);
  } else if (!live.empty()) {
    r.out() << "\u2713 Deployed. Release " << result->releaseId << " is live at " << live << "\n" << std::flush;
  } else {
    r.out() << "\u2713 Deployed. Release " << result->releaseId << " is live.\n" << std::flush;
  }
  return kExitOK;
}

int runDeleteApp(const DeleteOptions& o, const Reporter& r, const Getenv& getenv, const Platform& platform) {
  const std::unique_ptr<http::Client> client = platform.makeClient(getenv);
  auto cred = credential("", *client, o.pin, getenv, o.target, r);
  if (!cred) return r.fail(exitCodeFor(cred.error()), cred.error());
  if (!cred->claims) return r.fail(exitCodeFor(cred->claims.error()), cred->claims.error());
  auto endpoint = resolveEndpoint(o.pin, *cred->claims);
  if (!endpoint) return r.fail(exitCodeFor(endpoint.error()), endpoint.error());

  auto deleted = serviceFor(platform, *client, *endpoint, cred->token).deleteApp(o.target.path);
  if (!deleted) return r.fail(exitCodeFor(deleted.error()), deleted.error());

  if (r.json()) {
    json::Object j = json::Object::object();
    j["path"] = o.target.path;
    j["deleted"] = *deleted;
    j["endpoint"] = *endpoint;
    j["version"] = kVersion;
    r.writeJSON(j);
  } else if (*deleted) {
    r.out() << "\u2713 Deleted the app at " << o.target.path << "\n" << std::flush;
  } else {
    r.out() << "\u2713 No app at " << o.target.path << "; nothing to delete\n" << std::flush;
  }
  return kExitOK;
}

}  // namespace vt
