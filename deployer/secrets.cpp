#include "deployer/secrets.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/url.h"

namespace vt {

void Secrets::add(std::string_view secret) {
  if (secret.size() < kShortest) return;
  if (std::find(known_.begin(), known_.end(), secret) != known_.end()) return;
  known_.emplace_back(secret);
  // Longest first, so that a secret holding another is masked whole.
  std::stable_sort(known_.begin(), known_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

void Secrets::addURLPassword(std::string_view raw) {
  const std::string password = url::passwordOf(raw);
  if (password.empty()) return;
  add(password);
  const auto decoded = url::parseQuery("p=" + password);
  if (decoded.size() == 1 && decoded[0].second != password) add(decoded[0].second);
}

void Secrets::addFromEnvironment(const Getenv& getenv) {
  for (std::string_view name : kCredentialVariables) add(text::trim(getenv(std::string(name))));
  for (std::string_view name : kURLVariables) addURLPassword(getenv(std::string(name)));
}

std::string Secrets::mask(std::string_view text) const {
  // A URL's password is hidden by where it stands, whatever its length;
  // every other secret by its value.
  std::string out = url::hidePasswords(text);
  for (const std::string& s : known_) out = text::maskValue(std::move(out), s);
  return out;
}

json::Object Secrets::maskJSON(const json::Object& value) const {
  if (value.is_string()) return json::Object(mask(std::string_view(value.get_ref<const std::string&>())));
  if (!value.is_structured()) return value;
  json::Object out = value;
  for (auto& item : out.items()) item.value() = maskJSON(item.value());
  return out;
}

}  // namespace vt
