// The etcd component's wire helpers on their own, without a server: base64
// both ways, the reading of the gateway's 64-bit integers and of its
// refusals of a token.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "etcd/internal/SignIn.h"
#include "etcd/internal/Transport.h"
#include "etcd/internal/WireEncoding.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {
namespace {

// Returns a fixed word when either direction refuses. `back` starts with text of its own, so a
// decode that claims success without writing its output shows up as a mismatch.
std::string RoundTrip(const std::string& bytes) {
  std::string text;
  std::string back = "untouched";
  if (!EncodeBase64(bytes, text) || !DecodeBase64(text, back)) {
    return "failed";
  }
  return back;
}

// Lengths 0 to 10 cover each remainder modulo 3, so encodings with no, one and two padding
// characters all occur. The bytes start at 0xF0, negative where char is signed, so a codec that
// sign-extends while shifting bits together would fail.
TEST(EtcdWireBase64Test, EveryLengthAndEveryByteRoundTrips) {
  for (std::size_t length = 0; length <= 10; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) {
      bytes += static_cast<char>(0xF0 + i);
    }
    EXPECT_EQ(RoundTrip(bytes), bytes) << "length " << length;
  }
  // 256 bytes are 85 groups of three and one byte over, so this text also ends in two padding
  // characters.
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    all += static_cast<char>(byte);
  }
  EXPECT_EQ(RoundTrip(all), all);
}

struct DecodeCase {
  const char* name;
  std::string text;
  bool valid;
  std::string bytes;  // when valid
};

class EtcdWireDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EtcdWireDecodeTest, DecodesOnlyWellFormedText) {
  const DecodeCase& param = GetParam();
  // A refused text must leave the output as it was, and an accepted one must replace it rather
  // than append: the empty text has to turn this into an empty string.
  std::string out = "untouched";
  EXPECT_EQ(DecodeBase64(param.text, out), param.valid);
  EXPECT_EQ(out, param.valid ? param.bytes : "untouched");
}

// QUJD stands for the six-bit values 16, 20, 9 and 3, which join into 0x41 0x42 0x43, "ABC".
// Padding may stand only at the end of the last group, so QQ==QUJD is refused although each half
// decodes alone. The two texts with a zero byte give their length, since a plain literal would end
// there: the last case would shrink to "QU" and merely repeat the short group.
INSTANTIATE_TEST_SUITE_P(
    Texts, EtcdWireDecodeTest,
    ::testing::Values(DecodeCase{"Empty", "", true, ""},
                      DecodeCase{"NoPadding", "QUJD", true, "ABC"},
                      DecodeCase{"OnePad", "QUI=", true, "AB"},
                      DecodeCase{"TwoPads", "QQ==", true, "A"},
                      DecodeCase{"TwoGroups", "QUJDQQ==", true, "ABCA"},
                      DecodeCase{"ZeroByte", "AA==", true,
                                 std::string(1, '\0')},
                      DecodeCase{"OnlyPadding", "====", false, ""},
                      DecodeCase{"ThreePads", "A===", false, ""},
                      DecodeCase{"PadBeforeData", "QQ=A", false, ""},
                      DecodeCase{"PadInTheMiddle", "QQ==QUJD", false, ""},
                      DecodeCase{"PadInFirstGroup", "Q=JD", false, ""},
                      DecodeCase{"ShortGroup", "QUJ", false, ""},
                      DecodeCase{"LongGroup", "QUJDQ", false, ""},
                      DecodeCase{"LeadingBlank", " QUJ", false, ""},
                      DecodeCase{"TrailingNewline", "QUJ\n", false, ""},
                      DecodeCase{"UrlAlphabet", "-_-_", false, ""},
                      DecodeCase{"Nul", std::string("QU\0D", 4), false, ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& caseInfo) {
      // GoogleTest takes only letters, digits and underscores here, and each name once per suite.
      return std::string(caseInfo.param.name);
    });

struct IntegerCase {
  const char* name;
  // The JSON type matters as much as the value: "12345" is stored as a string, 17 as a signed
  // number, and a std::uint64_t as an unsigned one that needs its own upper bound.
  nlohmann::json field;
  bool valid;
  std::int64_t number;  // when valid
};

class EtcdWireInt64Test : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(EtcdWireInt64Test, ReadsOnlyIntegersInRange) {
  const IntegerCase& param = GetParam();
  // No valid case expects 42, so a failed read that stores zero or a partly parsed number is
  // caught.
  std::int64_t number = 42;
  EXPECT_EQ(ReadInt64(param.field, number), param.valid);
  EXPECT_EQ(number, param.valid ? param.number : 42);
}

// One above INT64_MAX is refused in both forms; a bare cast would wrap it to INT64_MIN, and
// UINT64_MAX to -1. The fraction must be refused by its type, because converting it would quietly
// give 1.
INSTANTIATE_TEST_SUITE_P(
    Fields, EtcdWireInt64Test,
    ::testing::Values(
        IntegerCase{"String", "12345", true, 12345},
        IntegerCase{"Zero", "0", true, 0},
        IntegerCase{"Negative", "-7", true, -7},
        IntegerCase{"StringMax", "9223372036854775807", true, INT64_MAX},
        IntegerCase{"StringMin", "-9223372036854775808", true, INT64_MIN},
        IntegerCase{"StringAboveMax", "9223372036854775808", false, 0},
        IntegerCase{"StringBelowMin", "-9223372036854775809", false, 0},
        IntegerCase{"StringFarAbove", "99999999999999999999", false, 0},
        IntegerCase{"Number", 17, true, 17},
        IntegerCase{"NegativeNumber", -17, true, -17},
        IntegerCase{"UnsignedMax", static_cast<std::uint64_t>(INT64_MAX), true,
                    INT64_MAX},
        IntegerCase{"UnsignedAboveMax",
                    static_cast<std::uint64_t>(INT64_MAX) + 1, false, 0},
        IntegerCase{"UnsignedTop", UINT64_MAX, false, 0},
        IntegerCase{"LeadingBlank", " 5", false, 0},
        IntegerCase{"TrailingBlank", "5 ", false, 0},
        IntegerCase{"Plus", "+5", false, 0},
        IntegerCase{"OnlyMinus", "-", false, 0},
        IntegerCase{"EmptyString", "", false, 0},
        IntegerCase{"Hex", "0x10", false, 0},
        IntegerCase{"Fraction", 1.5, false, 0},
        IntegerCase{"Boolean", true, false, 0},
        IntegerCase{"Null", nullptr, false, 0}),
    [](const ::testing::TestParamInfo<IntegerCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

struct RefusalCase {
  const char* name;
  // JSON text that the test parses before the call, so it has to be well formed even where the
  // answer is false.
  const char* message;
  bool refuses;
};

class EtcdWireRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EtcdWireRefusalTest, TellsARefusedTokenInBothErrorForms) {
  const RefusalCase& param = GetParam();
  EXPECT_EQ(RefusesToken(nlohmann::json::parse(param.message)), param.refuses);
}

// Code 16 is gRPC's UNAUTHENTICATED. It counts beside a string `error` or as `grpc_code` inside an
// object, and the message text counts even when the code is 2. A denied permission is no refused
// token, and an array must give false rather than throw.
INSTANTIATE_TEST_SUITE_P(
    Errors, EtcdWireRefusalTest,
    ::testing::Values(
        RefusalCase{"PlainCode", R"({"error":"x","code":16})", true},
        RefusalCase{"PlainCodeAsString", R"({"error":"x","code":"16"})", true},
        RefusalCase{"PlainText",
                    R"({"error":"etcdserver: invalid auth token","code":2})",
                    true},
        RefusalCase{"StreamCode", R"({"error":{"grpc_code":16}})", true},
        RefusalCase{
            "StreamText",
            R"({"error":{"grpc_code":2,"message":"etcdserver: invalid auth token"}})",
            true},
        RefusalCase{"PermissionDenied",
                    R"({"error":"etcdserver: permission denied","code":7})",
                    false},
        RefusalCase{"Unavailable", R"({"error":{"grpc_code":14}})", false},
        RefusalCase{"NoError", R"({"result":{}})", false},
        RefusalCase{"NotAnObject", R"([16])", false}),
    [](const ::testing::TestParamInfo<RefusalCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

}  // namespace
}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV
