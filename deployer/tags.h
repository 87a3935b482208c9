#pragma once
// Release tags: labels such as a commit or build number attached to a
// release with the repeatable --tag option, as name=value or a bare name.
#include <optional>
#include <string>

#include "platform/error.h"
#include <vector>

#include "platform/json.h"

namespace vt {

struct releaseTag {
  std::string name;   ///< trimmed, matches the tag-name pattern, case as typed
  std::string value;  ///< trimmed; may be empty and may hold any character

  std::string str() const;
  json::Object toJSON() const;
};

/// The tags in command-line order; no two names are equal ignoring case.
class tagList {
 public:
  /// Adds the tag that one --tag occurrence gives, or gives the reason it is
  /// refused and leaves the list unchanged.
  [[nodiscard]] Status set(const std::string& text);

  std::string str() const;
  json::Object toJSON() const;
  bool empty() const { return tags_.empty(); }
  const std::vector<releaseTag>& tags() const { return tags_; }

 private:
  std::vector<releaseTag> tags_;
};

}  // namespace vt
