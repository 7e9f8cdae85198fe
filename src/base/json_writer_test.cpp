/*
 * Checks the writer's exact text by chaining calls on a fresh JsonWriter and comparing the whole
 * result with a literal. Where a write should succeed, the text is read through Text, which also
 * reports an unexpected error; the failure tests inspect Finish directly. Tables cover escaping
 * and number formatting, while seeded random bit patterns check that floats survive a round trip.
 * A writer holds one root value, so each table row needs its own.
 */
#include "base/json_writer.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A failed write is reported here without stopping the test. The placeholder returned then also
// breaks the caller's comparison, so the remaining rows of a table still run.
std::string Text(const JsonWriter& w) {
  auto r = w.Finish();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<error>");
}

TEST(JsonWriterTest, IndentsNestedValuesWithEmptyContainersOnOneLine) {
  JsonWriter w;
  // The list mixes a scalar, an object, an empty array and a filled array, so commas and
  // indentation are checked after each kind of sibling. The value of "a" is the largest uint64,
  // which would not fit in the signed Int call.
  w.BeginObject()
      .StringField("name", "rec")
      .Key("empty_obj").BeginObject().EndObject()
      .Key("empty_arr").BeginArray().EndArray()
      .Key("list").BeginArray()
          .Int(1)
          .BeginObject().Key("a").Uint(18446744073709551615u).EndObject()
          .BeginArray().EndArray()
          .BeginArray().Bool(false).Null().EndArray()
      .EndArray()
      .Key("inner").BeginObject().IntField("n", -3).BoolField("ok", true).EndObject()
      .EndObject();
  EXPECT_EQ(Text(w),
            "{\n"
            "  \"name\": \"rec\",\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": 18446744073709551615\n"
            "    },\n"
            "    [],\n"
            "    [\n"
            "      false,\n"
            "      null\n"
            "    ]\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"n\": -3,\n"
            "    \"ok\": true\n"
            "  }\n"
            "}");
}

TEST(JsonWriterTest, TopLevelScalarsAndTrailingNewline) {
  JsonWriter plain;
  plain.String("x");
  EXPECT_EQ(Text(plain), "\"x\"");

  JsonWriter nl(JsonWriterOptions{.trailing_newline = true});
  nl.BeginObject().EndObject();
  EXPECT_EQ(Text(nl), "{}\n");
}

TEST(JsonWriterTest, CompactHasNoWhiteSpace) {
  JsonWriter w(JsonWriterOptions{.compact = true});
  w.BeginObject().Key("a").BeginArray().Int(1).Float32(0.1f).EndArray().Key("b").BeginObject().EndObject();
  // The open object is kept in the writer, not in the chain, so a new statement can go on adding
  // members. The parsed input contains spaces, which must not reach the compact output.
  w.Key("c").RawValue(nlohmann::ordered_json::parse(R"({"x": [1, {"y": null}]})")).EndObject();
  EXPECT_EQ(Text(w), R"({"a":[1,0.1],"b":{},"c":{"x":[1,{"y":null}]}})");
}

TEST(JsonWriterTest, OmitEmptyFields) {
  JsonWriter w;
  // Negative zero compares equal to zero, so "d" counts as empty. The raw "" and nullptr become a
  // JSON string and a JSON null. "kept" is empty too but does not ask for omission, and as the
  // first member actually written it must have no comma before it.
  w.BeginObject()
      .StringField("s", "", true)
      .BoolField("b", false, true)
      .IntField("i", 0, true)
      .UintField("u", 0, true)
      .Float32Field("f", 0.0f, true)
      .Float64Field("d", -0.0, true)
      .RawField("r", nlohmann::ordered_json::array(), true)
      .RawField("rs", "", true)
      .RawField("rn", nullptr, true)
      .StringField("kept", "", false)
      .IntField("seven", 7, true)
      .EndObject();
  EXPECT_EQ(Text(w), "{\n  \"kept\": \"\",\n  \"seven\": 7\n}");

  // When each member is omitted, the object must still close on one line, as if no field call had
  // been made.
  JsonWriter all_omitted;
  all_omitted.BeginObject().StringField("s", "", true).EndObject();
  EXPECT_EQ(Text(all_omitted), "{}");
}

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The control-character row passes a length because a plain C string would end at its leading
  // NUL. A real U+FFFD (ef bf bd) in the input stays as raw bytes, whereas an invalid byte becomes
  // the six-character escape. Replacement is per byte, not per sequence: e2 82 gives two escapes,
  // and the surrogate ed a0 80 gives three.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                   // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                   // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},         // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80" "x", R"("\ufffdx")"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.String(c.in);
    EXPECT_EQ(Text(w), c.want) << c.in;
  }
  // Keys must go through the same escaping as string values.
  JsonWriter keyed;
  keyed.BeginObject().Key("<k>").Int(1).EndObject();
  EXPECT_EQ(Text(keyed), "{\n  \"\\u003ck\\u003e\": 1\n}");
}

TEST(JsonWriterTest, Float32ShortestText) {
  struct Case {
    float in;
    const char* want;
  };
  // The float nearest 1e-6 is about 9.99999997e-7, slightly below the decimal limit, yet it must
  // print in plain notation; comparing it with a double 1e-6 would choose the exponent form. The
  // smallest subnormal is about 1.4e-45, but the single digit in "1e-45" is enough to read it
  // back.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-2.5f, "-2.5"},
      {0.3f, "0.3"},
      {16777216.0f, "16777216"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-10f, "1.5e-10"},
      {1e20f, "100000000000000000000"},
      {123456.79f, "123456.79"},
      {1.25e10f, "12500000000"},
      {0.00012345f, "0.00012345"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Float32(c.in);
    EXPECT_EQ(Text(w), c.want) << c.in;
  }
}

TEST(JsonWriterTest, Float64ShortestText) {
  struct Case {
    double in;
    const char* want;
  };
  // Widening 0.1f to double keeps the float's rounding error, so it needs 17 digits here although
  // Float32 writes the same number as "0.1". The values 1e20 and 1e21 lie on either side of the
  // switch to exponent form.
  const Case cases[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1.0, "1"},
      {123456789.0, "123456789"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Float64(c.in);
    EXPECT_EQ(Text(w), c.want) << c.in;
  }
}

// Every finite float32/float64 reads back to itself from the written text.
TEST(JsonWriterTest, FloatTextRoundTrips) {
  // The fixed seed gives the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike random numbers from a range, reach very large, very small and negative
    // values alike. The float takes the low 32 bits and the double all 64.
    const std::uint64_t bits = rng();
    const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    const auto d = std::bit_cast<double>(bits);
    // Some patterns are NaN or infinity, which the writer rejects, so they are skipped.
    if (std::isfinite(f)) {
      JsonWriter w;
      w.Float32(f);
      const std::string text = Text(w);
      // Parsing with strtof rounds once, straight to float. Equality treats 0 and -0 as the same,
      // so the sign of zero is checked only by the table of float32 texts.
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    }
    if (std::isfinite(d)) {
      JsonWriter w;
      w.Float64(d);
      const std::string text = Text(w);
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    }
  }
}

TEST(JsonWriterTest, NonFiniteFloatsFailTheWrite) {
  struct Case {
    double in;
    // Selects Float32 instead of Float64; the cast to float keeps NaN and infinity as they are.
    bool f32;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), false, "json: unsupported value: NaN"},
      {inf, false, "json: unsupported value: +Inf"},
      {-inf, true, "json: unsupported value: -Inf"},
      {std::numeric_limits<double>::quiet_NaN(), true, "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.BeginObject().Key("a").Int(1).Key("x");
    if (c.f32) {
      w.Float32(static_cast<float>(c.in));
    } else {
      w.Float64(c.in);
    }
    // These calls are valid in themselves and must neither clear nor replace the error already
    // recorded.
    w.Key("b").Int(2).EndObject();
    auto r = w.Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  JsonWriter raw;
  // The NaN sits inside a prebuilt array, so the check must also reach nested raw values. The JSON
  // library's own dump would write it as null.
  raw.RawValue(nlohmann::ordered_json::array({1.0, std::numeric_limits<double>::quiet_NaN()}));
  ASSERT_FALSE(raw.Finish().has_value());
  EXPECT_EQ(raw.Finish().error().Message(), "json: unsupported value: NaN");
}

TEST(JsonWriterTest, RawValueIsReindentedAtItsDepth) {
  // "z" before "a" shows that insertion order is kept. The raw 1.0 stays "1.0", whereas Float64
  // would write "1".
  const auto raw = nlohmann::ordered_json::parse(
      R"({"z":1,"a":[true,null,{"x":"<y>"}],"e":{},"l":[],"f":1.0,"g":0.5,"u":18446744073709551615,"n":-2})");
  JsonWriter w;
  w.BeginObject().Key("settings").RawValue(raw).EndObject();
  EXPECT_EQ(Text(w),
            "{\n"
            "  \"settings\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null,\n"
            "      {\n"
            "        \"x\": \"\\u003cy\\u003e\"\n"
            "      }\n"
            "    ],\n"
            "    \"e\": {},\n"
            "    \"l\": [],\n"
            "    \"f\": 1.0,\n"
            "    \"g\": 0.5,\n"
            "    \"u\": 18446744073709551615,\n"
            "    \"n\": -2\n"
            "  }\n"
            "}");

  // A sorted-key json keeps its own (sorted) order.
  JsonWriter sorted;
  // The keys are sorted when this type is parsed, so "a" comes first although the input starts
  // with "b".
  sorted.RawValue(nlohmann::json::parse(R"({"b":1,"a":2})"));
  EXPECT_EQ(Text(sorted), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(JsonWriterTest, MisuseFails) {
  // Only the failure is checked, not its message, so the wording of misuse errors can change
  // freely.
  auto fails = [](JsonWriter& w) { return !w.Finish().has_value(); };
  JsonWriter none;
  EXPECT_TRUE(fails(none));
  JsonWriter unclosed;
  unclosed.BeginObject().Key("a").BeginArray();
  EXPECT_TRUE(fails(unclosed));
  JsonWriter no_key;
  // The braces balance here, so the missing key is the only possible cause of failure; the key
  // inside an array below is isolated in the same way.
  no_key.BeginObject().Int(1).EndObject();
  EXPECT_TRUE(fails(no_key));
  JsonWriter key_in_array;
  key_in_array.BeginArray().Key("a").Int(1).EndArray();
  EXPECT_TRUE(fails(key_in_array));
  JsonWriter dangling_key;
  // Closing the object while a key still waits for its value must fail, even though the nesting is
  // balanced.
  dangling_key.BeginObject().Key("a").EndObject();
  EXPECT_TRUE(fails(dangling_key));
  JsonWriter mismatched;
  mismatched.BeginObject().EndArray();
  EXPECT_TRUE(fails(mismatched));
  JsonWriter two_roots;
  two_roots.Int(1).Int(2);
  EXPECT_TRUE(fails(two_roots));
}

}  // namespace
}  // namespace qv
