/*
 * Turns the argument list into an exit code by way of help, version output, an app deletion or a
 * deploy. One function declares the options and binds them to a CommandLine; parsing, the help
 * text and the list of entries each run that same declaration, so they cannot drift apart. run
 * parses first, then builds the reporter, through which later failures are reported. It refuses
 * option combinations that cannot work before it hands the settled target and endpoint pin to
 * runDeleteApp or runDeploy.
 */
#include "deployer/cli.h"

#include <sstream>

#include "build_info.h"
#include "deployer/commands.h"
#include "platform/flags.h"
#include "platform/text.h"
#include "deployer/tags.h"

namespace vt {

namespace {

// Declares every option of vt-deploy, with how it is documented, and binds
// it to `o`. The help text, and the man page and completions a test checks
// against it, all come from here.
void declareOptions(flags::FlagSet& set, CommandLine& o) {
  using flags::Doc;
  set.argument("<path>", Doc{"", {"a folder to zip and upload, or an existing .zip to upload as-is"}});
  set.boolean({"y", "yes"}, &o.yes, Doc{"", {"skip the confirmation prompt (for CI/unattended runs)"}});
  set.text("site-url", &o.siteURL,
           Doc{"url",
               {"what to deploy to, as the URL it serves on: the host names the site",
                "and the path names the app (no path means the site root). Only for",
                "a CI trust, since a deploy token already names its target; creating",
                "an app that is not there yet needs a trust holding \"create apps\""}});
  set.boolean({"create-app"}, &o.createApp,
              Doc{"",
                  {"create the app --site-url names if it is not there yet; needs a",
                   "trust holding \"create apps\". Without it a missing app is an error,",
                   "so a mistyped path cannot quietly become a new app you never look at"}});
  set.boolean({"delete-app"}, &o.deleteApp,
              Doc{"",
                  {"delete the app --site-url names and exit, for tearing a preview",
                   "down; a path with no app succeeds, so a teardown job is safe to re-run"}});
  set.text("url", &o.url,
           Doc{"url",
               {"pin the deploy endpoint instead of trusting the token's url claim,",
                "so that a tampered or untrusted token cannot send the build elsewhere",
                "(also for local and development use); a token claiming a different",
                "endpoint is refused, not overridden"}});
  // A callback instead of a bound variable, because the option may be repeated: --tag a=1 --tag
  // b=2 calls set twice on the same list, and what set returns goes back to the parser.
  set.value("tag", [&o](const std::string& v) { return o.tags.set(v); },
            Doc{"name=value",
                {"label the release, as name=value or a bare name; repeat for more,",
                 "e.g. --tag sha=$GITHUB_SHA --tag build=$GITHUB_RUN_NUMBER; tags are",
                 "recorded on the release and shown in the workspace's deploy history"}});
  set.text("trust", &o.trust, Doc{"id", {}});
  set.boolean({"json"}, &o.json, Doc{"", {"write one JSON result object to stdout, everything else to stderr"}});
  set.boolean({"version"}, &o.version, Doc{"", {"print the version and exit"}});
  // Accepted so that older command lines keep working: a pinned endpoint is
  // always enforced.
  set.boolean({"require-url-match"}, nullptr, Doc{"", {}, true});
}

constexpr std::string_view kHelpHead =
    "vt-deploy, deploy a static build to a Vantreel app with a scoped deploy token\n"
    "\n"
    "Usage:\n"
    "  VANTREEL_TOKEN=<token> vt-deploy [-y|--yes] [--url <url>] [--tag name=value] [--json] <path>\n"
    "\n";

// The rules stated here on precedence, credentials and exit codes are plain text with no tie to
// the code, so a change to run or to the exit constants has to be repeated here by hand.
constexpr std::string_view kHelpTail =
    "\n"
    "Environment:\n"
    "  VANTREEL_TOKEN       a deploy token; carries the target app and the endpoint URL\n"
    "  VANTREEL_URL         pin the deploy endpoint; --url wins over it\n"
    "  VANTREEL_OIDC_TOKEN  a CI OIDC token to exchange (GitLab CI; other runners are detected)\n"
    "  VANTREEL_TRUST_ID    the CI trust to exchange under; --trust wins over it\n"
    "  VANTREEL_SITE_URL    what to deploy to; --site-url wins over it\n"
    "\n"
    "Credentials, in order. With VANTREEL_TOKEN set, that deploy token is used as is\n"
    "and carries its own endpoint; generate one in the workspace under Settings \u2192\n"
    "Deploy tokens. Without it, vt-deploy authenticates as the CI job itself: it\n"
    "exchanges the OIDC token the CI system minted for the run for a deploy token\n"
    "that lives fifteen minutes, so the pipeline stores no secret. That mode needs\n"
    "--url or VANTREEL_URL, because there is no token yet to name the endpoint, and\n"
    "needs the workspace to trust the repository (Settings \u2192 CI trusts).\n"
    "\n"
    "A missing and a malformed token are the same class of problem, a bad secret, so\n"
    "they share exit 2; exit 1 is reserved for a deploy that actually failed.\n"
    "\n"
    "Per-pull-request previews: give the pipeline a CI trust over the site with\n"
    "\"create apps\" and \"delete apps\", then run, on each push and when the PR closes:\n"
    "  \"vt-deploy --create-app --site-url https://www.example.com/preview/pr-N ./dist\"\n"
    "  \"vt-deploy --site-url https://www.example.com/preview/pr-N --delete-app\"\n"
    "\n"
    "Exit codes: 0 success \u00b7 1 runtime failure (network, upload, server rejection) \u00b7 2 configuration error "
    "(arguments, <path>, missing or malformed token, endpoint mismatch).\n";

}  // namespace

// Built on the first call and kept in a function-local static, so the returned reference stays
// valid until the program ends and the initialisation is thread-safe.
const std::string& helpText() {
  static const std::string text = [] {
    // A scratch set that parses no arguments: it is only asked for its usage list, and `unused`
    // just gives the bindings something to point at.
    std::ostringstream none;
    flags::FlagSet set(none);
    CommandLine unused;
    declareOptions(set, unused);
    return std::string(kHelpHead) + set.usageList() + std::string(kHelpTail);
  }();
  return text;
}

std::vector<flags::FlagSet::Entry> declaredOptions() {
  std::ostringstream none;
  flags::FlagSet set(none);
  CommandLine unused;
  declareOptions(set, unused);
  return set.entries();
}

// Declaring has to come before parse, which fills `o`. The set is local, so its pointers into `o`
// and the callback's reference to `err` end with this call.
flags::FlagSet::Outcome parseOptions(const std::vector<std::string>& args, std::ostream& err, CommandLine& o) {
  flags::FlagSet set(err);
  declareOptions(set, o);
  set.setUsage([&err] { err << helpText() << std::flush; });
  const auto outcome = set.parse(args);
  o.args = set.args();
  return outcome;
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const Platform& platform) {
  const Getenv& getenv = platform.getenv;
  CommandLine opt;
  // Parsing comes before the reporter exists, because the reporter needs opt.json. Help and parse
  // errors therefore go to `err` as plain text even when --json was given.
  switch (parseOptions(args, err, opt)) {
    case flags::FlagSet::Outcome::help: return kExitOK;
    case flags::FlagSet::Outcome::error: return kExitConfig;
    case flags::FlagSet::Outcome::ok: break;
  }
  const Reporter reporter(opt.json, out, err, liveTerminal(platform.terminals, getenv), platform.now,
                          platform.terminals.errWidth);
  // Done before the first message goes through the reporter, so that it already knows the
  // environment's secrets and a password inside --url or --site-url.
  reporter.secrets().addFromEnvironment(getenv);
  reporter.secrets().addURLPassword(opt.url);
  reporter.secrets().addURLPassword(opt.siteURL);

  // Answered before the token and target are looked at, so --version works on a machine with no
  // configuration at all.
  if (opt.version) {
    if (opt.json) {
      json::Object v = json::Object::object();
      v["version"] = kVersion;
      v["commit"] = kCommit;
      reporter.writeJSON(v);
    } else {
      out << "vt-deploy " << kVersion << " (git " << kCommit << ")\n" << std::flush;
    }
    return 0;
  }

  // A token of blanks or a lone newline trims to empty and counts as not set, which selects the CI
  // exchange instead.
  const std::string token = text::trim(getenv("VANTREEL_TOKEN"));
  const bool tokenSet = !token.empty();
  if (opt.deleteApp && tokenSet)
    return reporter.fail(errf(code::kBadUsage,
                                 "--delete-app needs a CI trust; VANTREEL_TOKEN names one app and may not delete it. "
                                 "Unset the token to authenticate as the job instead."));
  if (opt.createApp && tokenSet)
    return reporter.fail(errf(code::kBadUsage,
                                 "--create-app needs a CI trust; VANTREEL_TOKEN names an app that already exists."));
  auto target = resolvedTarget(opt.trust, opt.siteURL, tokenSet, getenv);
  if (!target) return reporter.fail(target.error());
  // Looks at the resolved target and not at opt.siteURL, because the site may also come from
  // VANTREEL_SITE_URL.
  if (opt.createApp && target->path.empty())
    return reporter.fail(errf(code::kBadUsage, "--create-app needs --site-url to say which app to create"));
  if (opt.deleteApp && target->path.empty())
    return reporter.fail(errf(code::kBadUsage, "--delete-app needs --site-url to say which app to delete"));
  const Pin pin = pinnedFrom(opt.url, getenv);
  // Has to come before the count of positional arguments, since a deletion takes no <path>.
  if (opt.deleteApp) return runDeleteApp(DeleteOptions{pin, *target}, reporter, platform);
  // Zero arguments and two are both refused; an unquoted folder name with a space in it, such as
  // my site, arrives as two.
  if (opt.args.size() != 1) {
    if (!opt.json) err << helpText();
    return reporter.fail(errf(code::kBadUsage, "exactly one <path> (a folder or a .zip) is required"));
  }
  DeployOptions o;
  o.path = opt.args[0];
  o.pin = pin;
  o.createApp = opt.createApp;
  o.yes = opt.yes;
  o.tags = std::move(opt.tags);
  // May be empty, and that is a signal: the deploy then exchanges the CI job's identity for a
  // token.
  o.token = token;
  o.target = *target;
  return runDeploy(o, in, reporter, platform);
}

}  // namespace vt
