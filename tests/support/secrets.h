#pragma once
// The one check that a run printed no secret: neither one the test names,
// nor the value of any credential variable the run was given.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "deployer/console.h"
#include "platform/text.h"

namespace vt::testing {

/// Fails the test when `out` or `err` holds one of `secrets` or the value of
/// a credential variable in `env`. Values shorter than the run's own masking
/// threshold are too common to look for.
inline void expectNoSecrets(const std::string& out, const std::string& err, std::vector<std::string> secrets,
                            const std::map<std::string, std::string>& env = {}) {
  for (std::string_view name : kCredentialVariables)
    if (const auto it = env.find(std::string(name)); it != env.end()) secrets.push_back(text::trim(it->second));
  for (const std::string& s : secrets) {
    if (s.size() < Secrets::kShortest) continue;
    EXPECT_EQ(out.find(s), std::string::npos) << "stdout leaks a secret: " << out;
    EXPECT_EQ(err.find(s), std::string::npos) << "stderr leaks a secret: " << err;
  }
}

}  // namespace vt::testing
