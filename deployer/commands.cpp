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

int runDeploy(const DeployOptions& o, std::istream& in, const Reporter& r, const Getenv& getenv,
              const Platform& platform) {
  // A bad path is reported before anything touches the network.
  if (auto st = checkPath(o.path, *platform.files); !st) return r.fail(exitCodeFor(st.error()), st.error());

  const std::unique_ptr<http::Client> client = platform.makeClient(getenv);
  std::string token = o.token;
  if (token.empty()) {
    Exchanged ex = federatedToken(*client, o.url, getenv, r.human(), o.target, r.secrets());
    if (ex.error) return r.fail(ex.exitCode, *ex.error);
    token = std::move(ex.token);
  }
  auto claims = decodeClaims(token);
  if (!claims) return r.fail(exitCodeFor(claims.error()), claims.error());
  r.secrets().addURLPassword(claims->url);
  auto endpoint = resolveEndpoint(o.url, getenv, *claims);
  if (!endpoint) return r.fail(exitCodeFor(endpoint.error()), endpoint.error());

  std::ostream& human = r.human();
  human << "Deploying to " << *endpoint << "\n";
  const std::string site = o.target.host.empty() ? claims->sid : o.target.host;
  if (!claims->aid.empty()) human << "  app " << claims->aid << " on site " << site << "\n";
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

  auto archive = bundle(o.path, *platform.files);
  // Any failure while preparing the archive is the path's: a configuration error.
  if (!archive) return r.fail(kExitConfig, archive.error());

  api svc;
  svc.client = client.get();
  svc.endpoint = *endpoint;
  svc.token = token;
  if (claims->aid.empty() && !o.target.path.empty()) {
    auto id = svc.ensureApp(o.target.path, o.target.path, o.createApp);
    if (!id) return r.fail(exitCodeFor(id.error()), id.error());
    svc.appID = *id;
  }
  svc.pollInterval = kPollInterval;
  svc.timeout = kReleaseTimeout;
  svc.now = platform.now;
  svc.sleep = platform.sleep;
  svc.progress = [&r](const std::string& line) { r.err() << line << "\n" << std::flush; };

  auto result = svc.deploy(archive->view(), o.tags);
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
  Exchanged ex = federatedToken(*client, o.url, getenv, r.human(), o.target, r.secrets());
  if (ex.error) return r.fail(ex.exitCode, *ex.error);
  auto endpoint = deleteEndpoint(ex.token, o.url, getenv);
  if (!endpoint) return r.fail(exitCodeFor(endpoint.error()), endpoint.error());

  api svc;
  svc.client = client.get();
  svc.endpoint = *endpoint;
  svc.token = ex.token;
  auto deleted = svc.deleteApp(o.target.path);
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
