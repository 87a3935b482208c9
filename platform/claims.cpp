/*
 * Turns a token's JSON payload into claims and back. The writer also adds iat, which has no field
 * to be read back into.
 */
#include "platform/claims.h"

#include <charconv>

#include "platform/json.h"

namespace vt {

Result<tokenClaims> claimsFromPayload(std::string_view payload) {
  auto value = json::parse(payload, json::Extent::wholeText);
  if (!value) return failed(value.error());
  tokenClaims c;
  if (auto read = json::readRecord(*value, {{"url", &c.url}, {"tid", &c.tid}, {"sid", &c.sid}, {"aid", &c.aid},
                                            {"trust", &c.trust}});
      !read)
    return failed(read.error());
  for (const json::Member& m : value->members) {
    // A null exp counts as absent and leaves 0; of several valid ones the last wins.
    if (m.name != "exp" || m.value.kind == json::Value::Kind::null) continue;
    const std::string& n = m.value.str;
    long long exp = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), exp);
    // The number's whole text must be used up: 1700000000 passes, 1.5 stops at the point, 1e9
    // stops at the e, and a value beyond long long sets ec.
    if (m.value.kind != json::Value::Kind::number || ec != std::errc() || end != n.data() + n.size())
      return failed(plainError("the exp claim is not a whole number of seconds"));
    c.exp = exp;
  }
  return c;
}

std::string payloadFor(const tokenClaims& c, long long iat) {
  json::Object p = json::Object::object();
  p["url"] = c.url;
  p["tid"] = c.tid;
  p["sid"] = c.sid;
  if (!c.aid.empty()) p["aid"] = c.aid;
  if (!c.trust.empty()) p["trust"] = c.trust;
  p["iat"] = iat;
  p["exp"] = c.exp;
  return json::encode(p);
}

}  // namespace vt
