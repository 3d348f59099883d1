#include "internal/crypto/text_record.h"

#include <gtest/gtest.h>

#include <string>

namespace crypto {
namespace {

struct DecodeCase {
  std::string name;
  std::string body;
  bool ok;
  std::string value_or_error;  // the field on success; the start of the message on failure
};

class DecodeTextRecordTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTextRecordTest, FollowsTheRulesOfARecordWithOneTextField) {
  const DecodeCase& c = GetParam();
  textRecord record{"ciphertext", "untouched"};
  const auto st = decodeTextRecord(c.body, record);
  if (c.ok) {
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(record.value, c.value_or_error);
  } else {
    ASSERT_FALSE(st) << "decoded as " << record.value;
    EXPECT_TRUE(st.error().message().starts_with(c.value_or_error)) << st.error().message();
  }
}

const std::string kUntouched = "untouched";

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTextRecordTest,
    ::testing::Values(
        DecodeCase{"Plain", R"({"ciphertext":"abc"})", true, "abc"},
        DecodeCase{"WhiteSpaceAround", " \n\t{\"ciphertext\" : \"abc\"}\r\n ", true, "abc"},
        DecodeCase{"CaseInsensitive", R"({"CipherText":"a"})", true, "a"},
        DecodeCase{"LastWins", R"({"ciphertext":"a","CIPHERTEXT":"b"})", true, "b"},
        DecodeCase{"LastWinsOverExact", R"({"CIPHERTEXT":"b","ciphertext":"a","cipherTEXT":"c"})", true, "c"},
        DecodeCase{"NullMemberLeavesValue", R"({"ciphertext":"a","ciphertext":null})", true, "a"},
        DecodeCase{"NullMemberAlone", R"({"ciphertext":null})", true, kUntouched},
        DecodeCase{"TopLevelNull", "null", true, kUntouched},
        DecodeCase{"EmptyObject", "{}", true, kUntouched},
        DecodeCase{"OtherMembersIgnored",
                   R"({"other":[1,{"x":null}],"n":-1.5e3,"b":true,"big":123456789012345678901234567890,"ciphertext":"z"})",
                   true, "z"},
        DecodeCase{"NestedMemberIgnored", R"({"nested":{"ciphertext":"inner"},"list":[{"ciphertext":1}]})", true,
                   kUntouched},
        DecodeCase{"SimilarNamesIgnored", R"({"ciphertextx":"a","ciphertex":"b","cipher text":"c"})", true,
                   kUntouched},
        DecodeCase{"EscapesDecoded", R"({"\u0063iphertext":"a\u0062\/c"})", true, "ab/c"},
        DecodeCase{"NumberMember", R"({"ciphertext":1})", false,
                   "json: cannot unmarshal number into field ciphertext of type string"},
        DecodeCase{"BoolMember", R"({"ciphertext":false})", false, "json: cannot unmarshal bool"},
        DecodeCase{"ObjectMember", R"({"ciphertext":{"a":"b"}})", false, "json: cannot unmarshal object"},
        DecodeCase{"ArrayMember", R"({"ciphertext":["a"]})", false, "json: cannot unmarshal array"},
        DecodeCase{"TopLevelString", R"("abc")", false, "json: cannot unmarshal string into the response record"},
        DecodeCase{"TopLevelArray", R"([{"ciphertext":"a"}])", false, "json: cannot unmarshal array"},
        DecodeCase{"TopLevelNumber", "12", false, "json: cannot unmarshal number"},
        DecodeCase{"Empty", "", false, "unexpected end of JSON input"},
        DecodeCase{"OnlyWhiteSpace", "  \n", false, "unexpected end of JSON input"},
        DecodeCase{"CutShort", R"({"ciphertext":"a)", false, "unexpected end of JSON input"},
        DecodeCase{"CutAfterValue", R"({"ciphertext":"a")", false, "unexpected end of JSON input"},
        DecodeCase{"TrailingGarbage", R"({"ciphertext":"a"} x)", false, "json: syntax error"},
        DecodeCase{"TrailingLiteralStart", R"({"ciphertext":"a"}t)", false, "json: syntax error"},
        DecodeCase{"CutInsideLiteral", R"({"ciphertext":"a","b":tru)", false, "unexpected end of JSON input"},
        DecodeCase{"CutInsideNumber", R"({"ciphertext":"a","b":-)", false, "unexpected end of JSON input"},
        DecodeCase{"CutInsideEscape", R"({"ciphertext":"a\u00)", false, "unexpected end of JSON input"},
        DecodeCase{"SecondValue", R"({"ciphertext":"a"}{})", false, "json: syntax error"},
        DecodeCase{"SyntaxBeatsTypeError", R"({"ciphertext":1,})", false, "json: syntax error"},
        DecodeCase{"NotJson", "<html>oops</html>", false, "json: syntax error"},
        DecodeCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false, "json: syntax error"},
        DecodeCase{"ControlCharacterInString", "{\"ciphertext\":\"a\x01\"}", false, "json: syntax error"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(DecodeTextRecordDepthTest, DeepNestingFailsWithoutCrashingAndModerateNestingIsFine) {
  const auto nested = [](std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"ciphertext":"v"})";
  };
  textRecord record{"ciphertext", {}};
  ASSERT_TRUE(decodeTextRecord(nested(5000), record));
  EXPECT_EQ(record.value, "v");

  const auto st = decodeTextRecord(nested(500000), record);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: exceeded max depth");
}

}  // namespace
}  // namespace crypto
