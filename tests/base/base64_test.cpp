/*
 * Pins the standard and URL-safe base64 codecs with tables of exact strings. Encoding and decoding
 * are checked against each other, and refusals are compared by their whole message, so the
 * reported byte offset is part of the contract. For the URL-safe form, which drops the padding,
 * the encoding direction is tested.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [raw, enc] : cases) {
    EXPECT_EQ(base64Encode(raw), enc);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, raw);
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // The last six bytes, 0xfa to 0xff, encode to text with both + and /, the two symbols in which
  // the alphabets differ.
  EXPECT_EQ(base64Encode(std::string_view(all).substr(250)), "+vv8/f7/");
  // Dropping 0 to 4 leading bytes gives lengths 256 down to 252, so each remainder modulo 3, and
  // with it each padding form, occurs.
  for (size_t n = 0; n < 5; n++) {
    std::string in = all.substr(n);
    auto out = base64Decode(base64Encode(in));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, in);
  }
}

TEST(Base64, LineBreaksSkipped) {
  auto got = base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "foobar");
}

TEST(Base64, Refuses) {
  struct Case {
    std::string_view in, err;
  };
  // The offset is where decoding could not go on: 2 in "Zg=", at the padding that lacks its second
  // character, but 4 in "Zg==Zg==", at the first byte after complete padding.
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm8==", "illegal base64 data at input byte 4"},
      {"Zm9vYmFy-_", "illegal base64 data at input byte 8"},
  };
  for (const Case& c : cases) {
    auto got = base64Decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
}

TEST(Base64URL, URLSafeAlphabetWithoutPadding) {
  struct Case {
    std::string_view raw, enc;
  };
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {std::string_view(all).substr(250), "-vv8_f7_"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64URLEncode(c.raw), c.enc);
  // A SHA-256 digest, as signatures carry it, is always 43 characters.
  EXPECT_EQ(base64URLEncode(std::string(32, '\xff')).size(), 43u);
}

}  // namespace
}  // namespace kelvane
