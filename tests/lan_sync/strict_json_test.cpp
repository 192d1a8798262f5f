// The shared strict JSON reader and the bounded writer.
#include <gtest/gtest.h>

#include "lan_sync/wire/strict_json.h"

namespace tessmark::lan_sync {
namespace {

// Builds balanced empty arrays, so nested(2) gives "[[]]" and the number of open brackets at the
// deepest point equals levels. A negative count would turn into a huge string length.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(StrictJsonReader, NestingStopsAt127OpenLevels) {
  EXPECT_TRUE(json_read_strict(nested(127)).has_value());
  EXPECT_FALSE(json_read_strict(nested(128)).has_value());
  // Objects count the same as arrays.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  // The innermost value is a plain 1, which opens no level, so this text is exactly 127 deep.
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(json_read_strict(objects).has_value());
  // One array around the 127 objects makes 128 open levels, so this fails only if both kinds of
  // container share one count.
  EXPECT_FALSE(json_read_strict("[" + objects + "]").has_value());
  // A very deep text fails without exhausting the stack.
  EXPECT_FALSE(json_read_strict(std::string(1'000'000, '[')).has_value());
}

TEST(StrictJsonReader, AcceptsOnlyWellFormedText) {
  struct Case { std::string_view text; bool ok; };
  const Case cases[] = {
      {"{}", true},          {"{} \t\r\n", true},      {"{}x", false},        {"{} {}", false},
      {"[1,]", false},       {"{\"a\":1,}", false},    {"01", false},         {"-", false},
      {"1.", false},         {"1e", false},            {"tru", false},        {"nul", false},
      {"\"a\\x\"", false},   {"\"\\u12\"", false},     {"\"\\ud800\"", false}, {"\"\\udc00\"", false},
      {"\"\\ud83d\\ude00\"", true}, {"\"\x01\"", false}, {"\"\xff\"", false},  {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false}, {"\"caf\xc3\xa9\"", true}, {"", false},   {" ", false},
      {"[1,2,{\"a\":[null,true,false,-0.5e3]}]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(json_read_strict(c.text).has_value(), c.ok);
  }
}

TEST(StrictJsonReader, IntegerTypesAreStrict) {
  struct Case { std::string_view text; bool u64_ok; bool u32_ok; bool i64_ok; };
  // The rows sit on both sides of each type's limits. 1.0 and 1e3 are whole in value but refused,
  // because the written form decides.
  const Case cases[] = {
      {"0", true, true, true},
      {"18446744073709551615", true, false, false},
      {"18446744073709551616", false, false, false},
      {"4294967295", true, true, true},
      {"4294967296", true, false, true},
      {"-1", false, false, true},
      {"9223372036854775807", true, false, true},
      {"9223372036854775808", true, false, false},
      {"-9223372036854775808", false, false, true},
      {"-9223372036854775809", false, false, false},
      {"1.0", false, false, false},
      {"1e3", false, false, false},
      {"\"1\"", false, false, false},
      {"true", false, false, false},
      {"null", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = json_read_strict(c.text);
    // Even 18446744073709551616, which fits none of the three types, must parse here: the range is
    // checked by the take functions and not by the reader.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json_take_u64(*v, "n").has_value(), c.u64_ok);
    EXPECT_EQ(json_take_u32(*v, "n").has_value(), c.u32_ok);
    EXPECT_EQ(json_take_i64(*v, "n").has_value(), c.i64_ok);
  }
  // The extremes must come back exactly; a detour through double would round 2^64 - 1 up to 2^64.
  EXPECT_EQ(*json_take_u64(*json_read_strict("18446744073709551615"), "n"), UINT64_MAX);
  EXPECT_EQ(*json_take_i64(*json_read_strict("-9223372036854775808"), "n"), INT64_MIN);
}

TEST(StrictJsonReader, RecordFieldsRefuseUnknownAndRepeatedNames) {
  constexpr std::string_view kKeys[] = {"name", "size"};
  // For an array, min is how many leading elements must be present, matched to kKeys by position.
  // Objects are not held to it: one with only "name" passes with min 2.
  auto read = [&](std::string_view text, std::size_t min) {
    auto v = json_read_strict(text);
    EXPECT_TRUE(v.has_value());
    return json_record_fields(*v, "R", kKeys, min).has_value();
  };
  EXPECT_TRUE(read(R"({"size":1,"name":"a"})", 2));
  EXPECT_TRUE(read(R"({"n\u0061me":"a"})", 2));  // escapes resolve before matching
  EXPECT_FALSE(read(R"({"Name":"a"})", 2));
  // A null first value still counts as the field being present, so the second "name" is a repeat.
  EXPECT_FALSE(read(R"({"name":null,"name":"a"})", 2));
  EXPECT_FALSE(read(R"({"name":"a","extra":1})", 2));
  EXPECT_TRUE(read(R"(["a",1])", 2));
  EXPECT_FALSE(read(R"(["a"])", 2));
  EXPECT_TRUE(read(R"(["a"])", 1));
  EXPECT_FALSE(read(R"(["a",1,2])", 2));
  // A bare string is neither form of record, so even a minimum of 0 does not admit it.
  EXPECT_FALSE(read(R"("a")", 0));
}

TEST(BoundedJsonWriter, BudgetIsExactAndSetsTheFlag) {
  BoundedJsonWriter w(10);
  EXPECT_TRUE(w.write("0123456789").has_value());
  EXPECT_FALSE(w.exceeded());
  // Ten bytes fill the budget without setting the flag; the eleventh is refused whole and leaves
  // the earlier text as it was.
  auto more = w.write("x");
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().text(), "SYNC_MESSAGE_TOO_LARGE");
  EXPECT_TRUE(w.exceeded());
  EXPECT_EQ(w.text(), "0123456789");
}

TEST(BoundedJsonWriter, GrowsByDoublingButNeverPastTheBudget) {
  BoundedJsonWriter w(1'000'000);
  w.write("a");
  EXPECT_EQ(w.buffer().capacity(), 8192u);
  // 9001 bytes no longer fit in 8192, so one doubling gives 16384.
  w.write(std::string(9000, 'b'));
  EXPECT_EQ(w.buffer().capacity(), 16384u);
  // With a budget of 100 the first allocation is cut to 100 instead of the usual 8192.
  BoundedJsonWriter small(100);
  small.write("a");
  EXPECT_EQ(small.buffer().capacity(), 100u);
}

TEST(BoundedJsonWriter, WritesTheExactStringForm) {
  BoundedJsonWriter w(kUnboundedBudget);
  w.string("\"\\\t\x01/\x7f\xc3\xa9\b\f\n\r\x1f");
  EXPECT_EQ(w.text(), "\"\\\"\\\\\\t\\u0001/\x7f\xc3\xa9\\b\\f\\n\\r\\u001f\"");
}

}  // namespace
}  // namespace tessmark::lan_sync
