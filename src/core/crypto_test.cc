#include "core/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra {
namespace {

TEST(CryptoTest, Base64UrlRfc4648Vectors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // "+/" of the standard alphabet become "-_".
      {std::string("\xFB\xFF", 2), "-_8"},
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base64Url(c.in), c.want);
  }
}

TEST(CryptoTest, RandomBytesMakeA43CharacterSecret) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  std::string secret = base64Url(*a);
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(
      secret.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  auto none = randomBytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hex = sha256Hex(c.in);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(*hex, c.hex);
    auto raw = sha256(c.in);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
    EXPECT_EQ(hexEncode(*raw), c.hex);
  }
}

TEST(CryptoTest, IncrementalSha256MatchesOneShot) {
  std::string data(100000, 'q');
  data[5000] = 'x';
  Sha256 h;
  for (std::size_t i = 0; i < data.size(); i += 4096) {
    h.update(std::string_view(data).substr(i, 4096));
  }
  auto pieces = h.finish();
  ASSERT_TRUE(pieces.has_value());
  auto whole = sha256(data);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*pieces, *whole);
  EXPECT_FALSE(h.finish().has_value());
}

TEST(CryptoTest, HexEncode) {
  EXPECT_EQ(hexEncode(std::string("\x00\x0F\xA0\xFF", 4)), "000fa0ff");
  EXPECT_EQ(hexEncode(""), "");
}

}  // namespace
}  // namespace nuvra
