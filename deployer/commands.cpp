#include "deployer/commands.h"

#include <optional>

#include "deployer/client.h"
#include "deployer/oidc.h"
#include "deployer/token.h"
#include "deployer/zip.h"
#include "platform/text.h"

namespace vt {

std::string deployedURL(const std::string& serviceURL, const siteTarget& target) {
  if (!serviceURL.empty()) return serviceURL;
  if (target.host.empty()) return "";
  return target.scheme + "://" + target.host + target.path;
}

namespace {

// The deploy token of a command and where it sends releases: the stored
// token, or one exchanged for the CI job's identity, which is announced;
// its claims read and its endpoint settled against the pin.
struct Credential {
  std::string token;
  tokenClaims claims;
  std::string endpoint;
};

Result<Credential> credential(const std::string& stored, http::Client& client, const Pin& pin,
                              const Platform& platform, const siteTarget& target, const Reporter& r) {
  Credential c{stored, {}, {}};
  const ciProvider* provider = nullptr;
  if (stored.empty()) {
    auto federated = federatedToken(client, pin, platform.getenv, target, [&r](std::string_view s) { r.secrets().add(s); });
    if (!federated) return failed(federated.error());
    c.token = std::move(federated->token);
    provider = federated->provider;
  }
  auto claims = decodeClaims(c.token);
  if (provider != nullptr) r.authenticated(provider->name, claims ? claims->trust : "");
  if (!claims) return failed(claims.error());
  c.claims = std::move(*claims);
  r.secrets().addURLPassword(c.claims.url);
  auto endpoint = resolveEndpoint(pin, c.claims);
  if (!endpoint) return failed(endpoint.error());
  c.endpoint = std::move(*endpoint);
  return c;
}

// The service as one command talks to it.
api serviceFor(const Platform& platform, http::Client& client, const Credential& c, OnProgress progress = {}) {
  return api(client, c.endpoint, c.token, PollPolicy{kPollInterval, kReleaseTimeout, platform.now, platform.sleep, platform.cancelled},
             std::move(progress));
}

bool cancelled(const Platform& platform) { return platform.cancelled && platform.cancelled(); }

// How a deploy that the person stopped ends: what was published, if
// anything. Only the publish request makes a release live; once it is
// sent, the release may be.
int deployCancelled(const Reporter& r) {
  if (r.stage() == Stage::publishing) return r.cancelled("cancelled while publishing; the release may be live");
  return r.cancelled("cancelled; nothing was published");
}

// Asks before anything is sent, unless --yes said so already. Gives the
// exit code to end with when the deploy is not to go on.
std::optional<int> declined(const DeployOptions& o, std::istream& in, const Reporter& r, const Platform& platform) {
  if (o.yes) return std::nullopt;
  const Answer answer = confirm(in, r.human());
  if (cancelled(platform)) {
    r.human() << "\n" << std::flush;
    return deployCancelled(r);
  }
  // An unattended run that meets the prompt must not pass as a deploy:
  // input that ends without an answer, and is no terminal where a person
  // pressed Ctrl-D, is a missing --yes.
  if (answer == Answer::none && !platform.terminals.in) {
    r.human() << "\n" << std::flush;
    return r.fail(errf(code::kBadUsage, "no answer to the confirmation prompt (standard input is not a "
                                                     "terminal and ended); pass --yes to deploy unattended"));
  }
  if (answer == Answer::yes) return std::nullopt;
  r.human() << "Aborted.\n" << std::flush;
  return kExitOK;
}

}  // namespace

int runDeploy(const DeployOptions& o, std::istream& in, const Reporter& r, const Platform& platform) {
  // A step that fails once the person has pressed Ctrl-C failed because
  // of it: the cancellation is what is reported.
  const auto fail = [&r, &platform](const Error& err) { return cancelled(platform) ? deployCancelled(r) : r.fail(err); };
  // A bad path is reported before anything touches the network.
  auto source = checkPath(o.path, *platform.files);
  if (!source) return fail(source.error());

  const std::unique_ptr<http::Client> client = platform.makeClient(platform.getenv);
  auto cred = credential(o.token, *client, o.pin, platform, o.target, r);
  if (!cred) return fail(cred.error());
  const tokenClaims& claims = cred->claims;
  const bool appByPath = claims.aid.empty() && !o.target.host.empty();
  r.plan(Plan{cred->endpoint, appByPath ? o.target.path : claims.aid,
              o.target.host.empty() ? claims.sid : o.target.host, o.path, &o.tags});
  // What a person should hear before the folder is published comes before
  // the prompt; without one, from packing itself, before the upload.
  if (!o.yes) {
    if (auto seen = survey(*source, *platform.files)) r.warn(*seen, o.path);
  }
  if (auto code = declined(o, in, r, platform)) return *code;

  Findings seen;
  auto archive = bundle(
      *source, *platform.files,
      [&r, &platform](const Packed& p) {
        r.packing(p);
        return !cancelled(platform);
      },
      &seen);
  // A failure while preparing the archive is the path's, a configuration
  // error, unless it says the deploy itself failed.
  if (!archive) return fail(archive.error());
  if (o.yes) r.warn(seen, o.path);

  api service = serviceFor(platform, *client, *cred, [&r](const Progress& p) { r.progress(p); });
  if (claims.aid.empty() && !o.target.path.empty()) {
    auto id = service.ensureApp(o.target.path, o.target.path, o.createApp);
    if (!id) return fail(id.error());
    service = service.forApp(*id);
  }
  auto result = service.deploy(archive->view(), o.tags, archive->fd());
  if (!result) return fail(result.error());
  r.deployed(*result, deployedURL(result->url, o.target), cred->endpoint, o.tags);
  return kExitOK;
}

int runDeleteApp(const DeleteOptions& o, const Reporter& r, const Platform& platform) {
  const std::unique_ptr<http::Client> client = platform.makeClient(platform.getenv);
  auto cred = credential("", *client, o.pin, platform, o.target, r);
  if (!cred) return cancelled(platform) ? r.cancelled("cancelled; nothing was deleted") : r.fail(cred.error());
  auto deleted = serviceFor(platform, *client, *cred).deleteApp(o.target.path);
  // The deletion itself is the last request: stopped during it, the app
  // may be gone.
  if (!deleted)
    return cancelled(platform) ? r.cancelled(text::cat("cancelled; the app at ", o.target.path, " may have been deleted"))
                               : r.fail(deleted.error());
  r.deleted(o.target.path, *deleted, cred->endpoint);
  return kExitOK;
}

}  // namespace vt
