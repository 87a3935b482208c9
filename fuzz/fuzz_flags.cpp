// The command line: arguments separated by NUL bytes, parsed by the real
// option set.
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "deployer/cli.h"
#include "fake_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto args = vt::fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  std::ostringstream err;
  vt::CommandLine o;
  const auto outcome = vt::parseOptions(args, err, o);
  // Success prints nothing; an error always says something before the help.
  if (outcome == vt::flags::FlagSet::Outcome::ok && !err.str().empty()) std::abort();
  if (outcome == vt::flags::FlagSet::Outcome::error && err.str().size() <= vt::helpText().size()) std::abort();
  if (o.args.size() > args.size()) std::abort();
  return 0;
}
