// Errors as values: codes and statuses seen through wrapping.
#include <gtest/gtest.h>

#include "deployer/errors.h"

namespace vt {
namespace {

TEST(Errors, CodeOfSeesThroughWrapping) {
  const Error inner = errf("url_mismatch", "m");
  EXPECT_EQ(codeOf(wrapError("outer: ", inner)), "url_mismatch");
  EXPECT_EQ(wrapError("outer: ", inner).text(), "outer: m");
  EXPECT_EQ(codeOf(plainError("x")), "deploy_failed");
  EXPECT_EQ(codeOf(httpError(500, "x")), "deploy_failed");
  EXPECT_EQ(httpStatusOf(wrapError("a: ", wrapError("b: ", httpError(409, "c")))), 409);
  EXPECT_EQ(httpStatusOf(plainError("x")), 0);
}

}  // namespace
}  // namespace vt
