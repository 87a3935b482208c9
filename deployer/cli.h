#pragma once
// The program's entry below main: options, help, version, the order of
// checks, and how every outcome is reported.
#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "deployer/console.h"
#include "deployer/errors.h"
#include "platform/flags.h"
#include "deployer/platform.h"
#include "platform/json.h"
#include "deployer/tags.h"
#include "deployer/target.h"

namespace vt {

/// Runs vt-deploy with the arguments after the program name, the standard
/// streams and the outside doors (the environment among them), and gives the
/// exit code. Nothing below it touches the process.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const Platform& platform);

/// The command line after parsing.
struct CommandLine {
  std::string siteURL, trust, url;
  bool createApp = false, deleteApp = false, version = false, json = false;
  bool yes = false;  ///< -y or --yes
  tagList tags;
  std::vector<std::string> args;  ///< the positional arguments
};

/// Parses the command line with the "vt-deploy" option set. Parse errors and
/// help go to `err`, followed by the help text.
flags::FlagSet::Outcome parseOptions(const std::vector<std::string>& args, std::ostream& err, CommandLine& o);

/// The help text, its option list made from the declared options.
const std::string& helpText();

/// Every option vt-deploy declares, with how it is documented.
std::vector<flags::FlagSet::Entry> declaredOptions();

}  // namespace vt
