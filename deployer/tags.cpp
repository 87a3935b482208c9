/*
 * Turns the text of one tag option into a checked entry of the list, and the list into text or
 * JSON. Splitting, trimming and the tests all happen as a tag is added, so the output side only
 * walks the stored tags in order.
 */
#include "deployer/tags.h"

#include <regex>

#include "platform/text.h"

namespace vt {
namespace {

// Compiled once, at start-up.
const std::regex kTagName("^[A-Za-z][A-Za-z0-9._-]*$", std::regex::ECMAScript | std::regex::optimize);

}  // namespace

std::string releaseTag::str() const { return value.empty() ? name : name + ": " + value; }

json::Object releaseTag::toJSON() const {
  json::Object o = json::Object::object();
  o["name"] = name;
  // A bare "x" and "x=" both end with an empty value, so neither gets a "value" key.
  if (!value.empty()) o["value"] = value;
  return o;
}

Status tagList::set(const std::string& input) {
  // Only the first '=' splits: "a=b=c" gives name "a" and value "b=c". Without one, substr(0,
  // npos) takes the whole input as the name.
  const auto eq = input.find('=');
  releaseTag tag{text::trim(input.substr(0, eq)),
                 eq == std::string::npos ? std::string() : text::trim(input.substr(eq + 1))};
  if (tag.name.empty()) return failed(plainError("a tag needs a name, as --tag name=value or --tag name"));
  if (!std::regex_match(tag.name, kTagName))
    return failed(plainError(text::cat("tag name ", text::quote(tag.name),
                                       " must start with a letter and use only letters, digits, dot, hyphen or "
                                       "underscore")));
  for (const releaseTag& t : tags_)
    if (text::toLower(t.name) == text::toLower(tag.name))
      return failed(plainError(text::cat("tag ", text::quote(tag.name), " is given more than once")));
  tags_.push_back(std::move(tag));
  return {};
}

std::string tagList::str() const {
  std::string out;
  for (const releaseTag& t : tags_) {
    if (!out.empty()) out += ", ";
    out += t.str();
  }
  return out;
}

json::Object tagList::toJSON() const {
  json::Object a = json::Object::array();
  for (const releaseTag& t : tags_) a.push_back(t.toJSON());
  return a;
}

}  // namespace vt
