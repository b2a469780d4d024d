/*
 * Checks the base64 and hex codecs against fixed inputs. The standard base64 decoder takes only
 * padded text, skips CR and LF, and names the offset of the first bad byte. The encoders are
 * checked by round trips, and the URL form by its length and alphabet.
 */
#include "support/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrivale {
namespace {

TEST(DecodeBase64, AcceptsPaddedTextAndSkipsLineEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Line ends may fall inside a group or between the padding signs: the sixth case still decodes
  // to "hell".
  const Case cases[] = {
      {"", ""},
      {"aGVs", "hel"},
      {"aGVsbA==", "hell"},
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8=", "hello"},
      {"\naG\rVsbA\n=\r\n=\n", "hell"},
      {"+/8=", std::string("\xfb\xff", 2)},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(DecodeBase64, ErrorsNameTheOffendingByte) {
  struct Case {
    std::string in;
    size_t offset;
  };
  // Offsets count raw input bytes, line ends included: in "aGVsbG8=\r\nx" the 'x' sits at 10.
  // Missing padding reports the input's length, 7 for "aGVsbG8".
  const Case cases[] = {
      {"aGVsbG8", 7},                                             // padding missing: the input ends inside a group
      {"aGVsbA=", 7},        {"aGVsb", 5},     {"aGV*bG8=", 3},   // outside the alphabet
      {"aGVs bG8=", 4},      {"-_8=", 0},                         // the URL alphabet is not the standard one
      {"=aGV", 0},           {"a===", 1},      {"aGVsbG8=x", 8},  // data after the padding
      {"aGVsbG8=\r\nx", 10}, {"aGVsbG8==", 8}, {"aGVsbA=x", 7},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text, "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

TEST(EncodeBase64, RoundTripsThroughTheDecoder) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 0 to 3 give each remainder of a three-byte group.
  for (size_t n : {0u, 1u, 2u, 3u, 31u, 32u, 256u}) {
    auto r = decodeBase64(encodeBase64(bytes.substr(0, n)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, bytes.substr(0, n));
  }
  EXPECT_EQ(encodeBase64("hello"), "aGVsbG8=");
}

TEST(EncodeBase64URL, TokenIs43CharactersOfTheURLAlphabet) {
  std::string bytes(32, '\xff');
  bytes[0] = '\xfb';
  // Byte 31 keeps 0xff, and bytes 0 and 1 give the "-_" checked below.
  for (int i = 2; i < 31; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i * 37);
  const std::string token = encodeBase64URL(bytes);
  // 30 bytes make 40 characters, and the last two bytes take three more without padding: 43.
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << token;
  EXPECT_EQ(token.substr(0, 2), "-_");
  EXPECT_EQ(encodeBase64URL(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(encodeBase64URL(std::string(32, '\0')), std::string(43, 'A'));
}

TEST(DecodeHex, TakesBothCasesAndRefusesTheRest) {
  auto r = decodeHex("00ffAB7e");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string("\x00\xff\xab\x7e", 4));
  EXPECT_EQ(decodeHex(""), std::string());
  EXPECT_EQ(encodeHex(std::string("\x00\xff\xab\x7e", 4)), "00ffab7e");

  EXPECT_FALSE(decodeHex("abc"));
  EXPECT_FALSE(decodeHex("0"));
  EXPECT_FALSE(decodeHex("0g"));
  EXPECT_FALSE(decodeHex("g0"));
  EXPECT_FALSE(decodeHex("00 1"));
  EXPECT_FALSE(decodeHex("0x00"));
  auto bad = decodeHex("00zz");
  ASSERT_FALSE(bad);
  // Only a '2' is asked of the text: the offset of the first 'z'.
  EXPECT_NE(bad.error().text.find('2'), std::string::npos) << bad.error().text;
}

}  // namespace
}  // namespace kestrivale
