/*
 * Pins Base64URLEncode to the URL-safe alphabet, with '-' and '_' for the values 62 and 63, and
 * '=' padding kept.
 */
#include "app/util/base64.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Base64Test, UrlSafeAlphabetWithPadding) {
  EXPECT_EQ("L2E=", Base64URLEncode("/a"));
  EXPECT_EQ("Lz8-", Base64URLEncode("/?>"));
  EXPECT_EQ("Pz8_", Base64URLEncode("??\x3f"));
  EXPECT_EQ("", Base64URLEncode(""));
  EXPECT_EQ("YQ==", Base64URLEncode("a"));
}

}  // namespace
}  // namespace util
