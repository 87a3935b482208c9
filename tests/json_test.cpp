// JSON at the boundary: writing compact and HTML-safe, reading records
// the way the service's peers expect.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace vt {
namespace {

TEST(Json, WriterIsCompactHtmlSafeAndRepairsUtf8) {
  json::Object o = json::Object::object();
  o["z"] = "<a & b>";
  o["a"] = std::string("bad \xff byte");
  o["m"] = json::Object::array({1, true});
  EXPECT_EQ(json::encode(o), "{\"z\":\"\\u003ca \\u0026 b\\u003e\",\"a\":\"bad \xEF\xBF\xBD byte\",\"m\":[1,true]}");
}

TEST(Json, RecordReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    json::Extent extent;
    bool ok;
    std::string a, b;
  } cases[] = {
      {"exact", R"({"alpha":"1","beta":"2"})", json::Extent::wholeText, true, "1", "2"},
      {"case-insensitive", R"({"ALPHA":"1","Beta":"2"})", json::Extent::wholeText, true, "1", "2"},
      {"later wins", R"({"alpha":"1","Alpha":"2","alpha":"3"})", json::Extent::wholeText, true, "3", ""},
      {"null member", R"({"alpha":null,"beta":"2"})", json::Extent::wholeText, true, "", "2"},
      {"null document", "null", json::Extent::wholeText, true, "", ""},
      {"wrong type still fills others", R"({"alpha":1,"beta":"2"})", json::Extent::wholeText, false, "", "2"},
      {"array document", "[]", json::Extent::wholeText, false, "", ""},
      {"unknown members ignored", R"({"gamma":{"x":[1]},"beta":"2"})", json::Extent::wholeText, true, "", "2"},
      {"long s folds to s", "{\"beta\":\"x\",\"BETA\":\"2\",\"alpha\":\"\xC5\xBF\"}", json::Extent::wholeText, true,
       "\xC5\xBF", "2"},
      {"trailing text, first value", R"({"alpha":"1"} trailing)", json::Extent::firstValue, true, "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text, c.extent);
    ASSERT_TRUE(v) << v.error().text();
    std::string a, b;
    EXPECT_EQ(static_cast<bool>(json::readRecord(*v, {{"alpha", &a}, {"beta", &b}})), c.ok);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
  EXPECT_FALSE(json::parse(R"({"alpha":"1"} trailing)", json::Extent::wholeText));
  EXPECT_FALSE(json::parse("", json::Extent::firstValue));
  EXPECT_FALSE(json::parse(std::string(100000, '['), json::Extent::firstValue));
}

TEST(Json, LenientWhereOtherDecodersAre) {
  // Invalid UTF-8 inside a string reads as U+FFFD.
  auto bad = json::parse("{\"alpha\":\"a\xff\"}", json::Extent::wholeText);
  ASSERT_TRUE(bad) << bad.error().text();
  std::string a, b;
  EXPECT_TRUE(json::readRecord(*bad, {{"alpha", &a}}));
  EXPECT_EQ(a, "a\xEF\xBF\xBD");
  EXPECT_FALSE(json::parse("\xff", json::Extent::wholeText));
  // Deep nesting in a member nobody reads is fine, and noted by kind.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto v = json::parse("{\"deep\":" + deep + ",\"beta\":\"2\",\"alpha\":" + deep + "}", json::Extent::wholeText);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_FALSE(json::readRecord(*v, {{"alpha", &a}, {"beta", &b}}));  // alpha is an array
  EXPECT_EQ(b, "2");
  EXPECT_FALSE(json::parse(std::string(10001, '[') + std::string(10001, ']'), json::Extent::wholeText));
}

}  // namespace
}  // namespace vt
