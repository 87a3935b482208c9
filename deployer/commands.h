#pragma once
// The two commands that run hands over to: deploying a path, and deleting
// the app a site URL names.
#include <istream>
#include <string>

#include "deployer/console.h"
#include "deployer/platform.h"
#include "deployer/tags.h"
#include "deployer/target.h"
#include "deployer/token.h"

namespace vt {

struct DeployOptions {
  std::string path;   ///< as typed
  Pin pin;            ///< --url or VANTREEL_URL, read once
  bool createApp = false;
  bool yes = false;   ///< -y or --yes
  tagList tags;
  std::string token;  ///< VANTREEL_TOKEN, trimmed; empty when unset
  siteTarget target;
};

int runDeploy(const DeployOptions& o, std::istream& in, const Reporter& r, const Platform& platform);

struct DeleteOptions {
  Pin pin;
  siteTarget target;  ///< its path is never empty here
};

int runDeleteApp(const DeleteOptions& o, const Reporter& r, const Platform& platform);

/// Where the release is live: the service's URL, else the site URL, else "".
std::string deployedURL(const std::string& serviceURL, const siteTarget& target);

}  // namespace vt
