/*
 * Drives the command line as a plain function call: arguments and input text go into run(), and
 * the exit code and both output texts come back in a RunResult. The platform's environment lookups
 * are answered from a map, so they find just the variables a test lists.
 */
#pragma once
// Runs vt-deploy in-process with captured streams and a fake environment.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "deployer/cli.h"
#include "deployer/http.h"

namespace vt::testing {

using Env = std::map<std::string, std::string>;

struct RunResult {
  int code = -1;
  std::string out, err;
};

// The map is captured by copy, so the function outlives `env`. An unset name and one set to
// nothing both give an empty string.
inline Getenv fakeEnv(const Env& env) {
  return [env](const std::string& name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

/// The real libcurl client, reading only `env` for its settings.
inline std::unique_ptr<http::Client> curlClient(const Env& env = {},
                                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  http::Options o;
  o.getenv = fakeEnv(env);
  o.timeout = timeout;
  return http::newCurlClient(std::move(o));
}

inline RunResult runCli(const std::vector<std::string>& args, const Env& env = {}, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  RunResult r;
  Platform platform = realPlatform();
  platform.getenv = fakeEnv(env);
  r.code = run(args, in, out, err, platform);
  r.out = out.str();
  r.err = err.str();
  return r;
}

inline RunResult runCliWith(const std::vector<std::string>& args, const Env& env, const std::string& input,
                            Platform platform) {
  std::istringstream in(input);
  std::ostringstream out, err;
  RunResult r;
  // Replaces whatever getenv the caller put in `platform`; the other settings stay.
  platform.getenv = fakeEnv(env);
  r.code = run(args, in, out, err, platform);
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace vt::testing
