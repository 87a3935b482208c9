/*
 * Puts a name into its one kept form, then checks it label by label, stopping at the first
 * problem, which the error quotes.
 */
#include "devservice/sitename.h"

#include "platform/text.h"

namespace vt::dev {
namespace {

bool letterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Why `label` (lower case) cannot stand in a host name, or "".
std::string labelProblem(std::string_view label) {
  // Tested first because front() and back() below need at least one character.
  if (label.empty()) return "it has an empty label";
  if (label.size() > 63) return "a label is longer than 63 characters";
  for (char c : label)
    if (!letterOrDigit(c) && c != '-') return text::cat("it holds ", text::quote(std::string_view(&c, 1)));
  if (label.front() == '-' || label.back() == '-') return "a label starts or ends with a hyphen";
  return "";
}

}  // namespace

Result<std::string> canonicalSite(std::string_view name) {
  std::string site = text::toLower(name);
  if (!site.empty() && site.back() == '.') site.pop_back();
  std::string problem = site.size() > 253 ? "it is longer than 253 characters" : "";
  // `at` may equal the size, so that an empty name or a dot still at the end counts as an empty
  // label: "a.." is cut to "a.", whose second pass starts at 2 and is refused. After a last good
  // label `at` is size + 1, which ends the loop.
  for (size_t at = 0; problem.empty() && at <= site.size();) {
    const size_t dot = std::min(site.find('.', at), site.size());
    problem = labelProblem(std::string_view(site).substr(at, dot - at));
    at = dot + 1;
  }
  if (!problem.empty())
    return failed(plainError(text::cat(text::quote(name), " is not a host name (", problem,
                                       "): a site is named by its host alone, such as www.example.com, without a "
                                       "scheme, port or path")));
  return site;
}

}  // namespace vt::dev
