/*
 * Checks the JSON reader through its public functions: parsing and its limits, key matching, typed
 * reads, error texts, and nested records, arrays and raw values. Several tests run a table of
 * inputs and expected results in a loop whose messages name the input that failed. Parse returns a
 * document, and Fields opens it as the record Settings, which is why that name stands in the
 * expected errors. Fields yields an object that points into the document, so the tests keep the
 * document in a local variable while they read.
 */
#include "base/json_read.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

using Json = nlohmann::ordered_json;

Json Parse(std::string_view text) {
  auto r = ParseJson(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().Message());
  return r.value_or(Json());
}

// Must not be given a temporary: the JsonFields returned keeps a pointer to j. If Open fails, *f
// has no value to give, so callers pass an object or null.
JsonFields Fields(const Json& j) {
  auto f = JsonFields::Open(j, "Settings");
  EXPECT_TRUE(f.has_value());
  return *f;
}

TEST(ParseJsonTest, AcceptsOneValueAndRejectsGarbage) {
  // The first key tells the two orders apart: input order gives b, while nlohmann's default sorted
  // object would give a.
  EXPECT_EQ(Parse(" {\"b\":1,\"a\":2} \n").begin().key(), "b");  // input order kept
  for (const char* bad : {"", "   ", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "// c\n{}", "nan",
                          "{\"a\" 1}", "\"unterminated"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("[json.exception"), std::string::npos);
  }
}

// Nested(2) gives [[]], so the text is twice depth characters long and reaches exactly that depth.
std::string Nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJsonTest, DepthAndSizeLimits) {
  // 257 objects, one inside the other, around a 1: one level past the default limit of 256, which
  // shows that braces count like brackets.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 257; ++i) s += "{\"a\":";
    return s + "1" + std::string(257, '}');
  }();
  struct Case {
    std::string text;
    JsonLimits limits;
    const char* error;  // empty: parses
  };
  // The limits are inclusive: 256 levels and 5 bytes pass, 257 levels and 6 bytes fail, and the
  // sixth byte may be a plain space. In ]]]][[ the four closers leave the depth at 0 and the two
  // openers take it to 2, over the limit of 1.
  const Case cases[] = {
      {Nested(256), {}, ""},
      {Nested(257), {}, "json: nesting deeper than 256 levels"},
      {Nested(100000), {}, "json: nesting deeper than 256 levels"},  // would overflow the stack
      {deep_objects, {}, "json: nesting deeper than 256 levels"},
      {"[[[\"[[[[\\\"[[[\"]]]", {.max_depth = 3}, ""},  // brackets inside strings do not count
      {"[[[[]]]]", {.max_depth = 3}, "json: nesting deeper than 3 levels"},
      {"[1,2]", {.max_bytes = 5}, ""},
      {"[1,2] ", {.max_bytes = 5}, "json: 6 bytes is more than the limit of 5"},
      {"]]]][[", {.max_depth = 1}, "json: nesting deeper than 1 levels"},  // closers never lower it below 0
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.text, c.limits);
    auto u = ParseJsonUnordered(c.text, c.limits);
    const std::string shown = c.text.substr(0, 40);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << shown << ": " << r.error().Message();
      EXPECT_TRUE(u.has_value()) << shown;
    } else {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_EQ(r.error().Message(), c.error);
      ASSERT_FALSE(u.has_value()) << shown;
      EXPECT_EQ(u.error().Message(), c.error);
    }
  }
  // A deep value after the first one is outside a first-value scan.
  EXPECT_TRUE(CheckJsonLimits("{} " + Nested(300), {}, /*first_value_only=*/true).has_value());
  // Without the flag the scan goes on past {} and fails at the 257th bracket.
  EXPECT_FALSE(CheckJsonLimits("{} " + Nested(300)).has_value());
}

TEST(JsonFieldsTest, KeyMatchingExactFoldedAndLastWins) {
  struct Case {
    const char* doc;
    std::string want;
  };
  // nam and names show that a key has to match over its full length.
  const Case cases[] = {
      {R"({"name":"a"})", "a"},
      {R"({"NAME":"a"})", "a"},                // case-insensitive
      {R"({"Name":"a","name":"b"})", "b"},      // exact comes last
      {R"({"name":"b","NAME":"c"})", "c"},      // folded comes last: still wins
      {R"({"name":"a","NAME":null})", "a"},     // a later null changes nothing
      {R"({"other":"x"})", "default"},          // absent
      {R"({"name":null})", "default"},
      {R"({"nam":"x","names":"y"})", "default"},
  };
  for (const auto& c : cases) {
    const Json doc = Parse(c.doc);
    // Starts from a value no case supplies, so an untouched target can be told from a written one.
    std::string name = "default";
    ASSERT_TRUE(Fields(doc).ReadString("name", name).has_value()) << c.doc;
    EXPECT_EQ(name, c.want) << c.doc;
  }
}

TEST(JsonFieldsTest, ScalarsDecodeAndNullKeepsDefaults) {
  // The numbers sit at edges. -9007199254740993 is -(2^53 + 1), which a double cannot hold, so it
  // shows that integers do not pass through one; i32 and u are the int32 minimum and uint64
  // maximum; 3.4028235e38 is slightly above FLT_MAX and has to clamp to it.
  const Json doc = Parse(
      R"({"s":"x","b":true,"i":-9007199254740993,"i32":-2147483648,"u":18446744073709551615,
          "f":0.1,"f32":3.4028235e38,"fi":3,"n1":null,"n2":null,"n3":null})");
  const JsonFields f = Fields(doc);
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::int32_t i32 = 0;
  std::uint64_t u = 0;
  double d = 0;
  float f32 = 0, fi = 0;
  ASSERT_TRUE(f.ReadString("s", s) && f.ReadBool("b", b) && f.ReadInt64("i", i) &&
              f.ReadInt32("i32", i32) && f.ReadUint64("u", u) && f.ReadFloat64("f", d) &&
              f.ReadFloat32("f32", f32) && f.ReadFloat32("fi", fi));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -9007199254740993);
  EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(f32, std::numeric_limits<float>::max());
  EXPECT_EQ(fi, 3.0f);

  // Non-zero starting values, so that a null which reset its target to zero or empty would show.
  std::string ks = "keep";
  bool kb = true;
  std::int64_t ki = 5;
  float kf = 1.5f;
  ASSERT_TRUE(f.ReadString("n1", ks) && f.ReadBool("n2", kb) && f.ReadInt64("n3", ki) &&
              f.ReadFloat32("n1", kf));
  EXPECT_EQ(ks, "keep");
  EXPECT_TRUE(kb);
  EXPECT_EQ(ki, 5);
  EXPECT_EQ(kf, 1.5f);
}

TEST(JsonFieldsTest, WrongKindsAndBadNumbersFail) {
  struct Case {
    const char* value;
    const char* target;
    const char* want;
  };
  // Errors print the parsed number, so 1e3 comes back as 1000.0 and 3.5e38 as 3.5e+38. The integer
  // cases 9223372036854775808, 2147483648 and -2147483649 each lie one step outside their target's
  // range.
  const Case cases[] = {
      {R"("5")", "int64", "json: cannot unmarshal string into Go struct field Settings.v of type int64"},
      {"5", "string", "json: cannot unmarshal number into Go struct field Settings.v of type string"},
      {"true", "float64", "json: cannot unmarshal bool into Go struct field Settings.v of type float64"},
      {"1", "bool", "json: cannot unmarshal number into Go struct field Settings.v of type bool"},
      {"{}", "string", "json: cannot unmarshal object into Go struct field Settings.v of type string"},
      {"[]", "float32", "json: cannot unmarshal array into Go struct field Settings.v of type float32"},
      {"1.0", "int64", "json: cannot unmarshal number 1.0 into Go struct field Settings.v of type int64"},
      {"1e3", "int64", "json: cannot unmarshal number 1000.0 into Go struct field Settings.v of type int64"},
      {"1.5", "int32", "json: cannot unmarshal number 1.5 into Go struct field Settings.v of type int32"},
      {"9223372036854775808", "int64",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Settings.v of type int64"},
      {"2147483648", "int32",
       "json: cannot unmarshal number 2147483648 into Go struct field Settings.v of type int32"},
      {"-2147483649", "int32",
       "json: cannot unmarshal number -2147483649 into Go struct field Settings.v of type int32"},
      {"-1", "uint64", "json: cannot unmarshal number -1 into Go struct field Settings.v of type uint64"},
      {"3.5e38", "float32",
       "json: cannot unmarshal number 3.5e+38 into Go struct field Settings.v of type float32"},
  };
  for (const auto& c : cases) {
    const Json doc = Parse(std::string(R"({"v":)") + c.value + "}");
    const JsonFields f = Fields(doc);
    const std::string target = c.target;
    Status st;
    if (target == "int64") {
      // A failed read must leave the 7 in place; the int32, uint64, string and float32 branches
      // check the same with their own starting values.
      std::int64_t v = 7;
      st = f.ReadInt64("v", v);
      EXPECT_EQ(v, 7) << c.value;
    } else if (target == "int32") {
      std::int32_t v = 7;
      st = f.ReadInt32("v", v);
      EXPECT_EQ(v, 7) << c.value;
    } else if (target == "uint64") {
      std::uint64_t v = 7;
      st = f.ReadUint64("v", v);
      EXPECT_EQ(v, 7u) << c.value;
    } else if (target == "string") {
      std::string v = "keep";
      st = f.ReadString("v", v);
      EXPECT_EQ(v, "keep") << c.value;
    } else if (target == "bool") {
      bool v = true;
      st = f.ReadBool("v", v);
    } else if (target == "float32") {
      float v = 1;
      st = f.ReadFloat32("v", v);
      EXPECT_EQ(v, 1.0f) << c.value;
    } else {
      double v = 1;
      st = f.ReadFloat64("v", v);
    }
    ASSERT_FALSE(st.has_value()) << c.value << " into " << c.target;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(JsonFieldsTest, IntegerTypeNameAndTopLevelKind) {
  const Json doc = Parse(R"({"rate":"x"})");
  std::int64_t rate = 0;
  auto st = Fields(doc).ReadInt64("rate", rate, "int");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal string into Go struct field Settings.rate of type int");

  const Json arr = Parse("[1]");
  auto opened = JsonFields::Open(arr, "Settings");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "json: cannot unmarshal array into Go value of type Settings");

  const Json null_doc = Parse("null");
  std::string s = "keep";
  ASSERT_TRUE(Fields(null_doc).ReadString("s", s).has_value());
  EXPECT_EQ(s, "keep");
}

TEST(JsonFieldsTest, NestedObjectsArraysAndRaw) {
  // audio and Audio, like tags and TAGS, differ only in case, so a read of either name visits both
  // in the order written here.
  const Json doc = Parse(R"({
    "audio": {"gain": 2},
    "Audio": {"mute": true},
    "video": null,
    "tags": ["a", "b"],
    "TAGS": null,
    "devices": [{"id": "x"}, {"id": 5}],
    "extra": {"k": [1, {"z": null}]},
    "bad": "str"
  })");
  const JsonFields f = Fields(doc);

  // Matching objects are decoded in turn over the same record.
  std::int64_t gain = 0;
  bool mute = false;
  int calls = 0;
  // The first object sets gain to 2 and has no mute; the second sets mute and has no gain, so gain
  // keeps its 2. The two calls thus merge into one record.
  ASSERT_TRUE(f.ReadObject("audio", "AudioSettings", [&](const JsonFields& a) -> Status {
    ++calls;
    if (auto st = a.ReadInt64("gain", gain); !st) return st;
    return a.ReadBool("mute", mute);
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(gain, 2);
  EXPECT_TRUE(mute);
  ASSERT_TRUE(f.ReadObject("video", "Video", [&](const JsonFields&) -> Status {
    ADD_FAILURE() << "null object must be skipped";
    return Ok();
  }));

  // Arrays: each match in order, null included.
  std::vector<std::string> tags{"default"};
  ASSERT_TRUE(f.ReadArray("tags", "[]string", [&](const Json& a) -> Status {
    // Clearing on each call makes the last match replace the list. The first call fills it with a
    // and b; the second gets null, clears it, and loops zero times, as iterating a null JSON value
    // yields no elements.
    tags.clear();
    for (const auto& item : a) {
      std::string t;
      if (auto st = DecodeString(item, f.Place("tags"), t); !st) return st;
      tags.push_back(t);
    }
    return Ok();
  }));
  EXPECT_TRUE(tags.empty());  // "TAGS": null came last

  // Object elements open as nested records; errors name the nested type and path.
  auto st = f.ReadArray("devices", "[]Device", [&](const Json& a) -> Status {
    for (const auto& item : a) {
      // The first device decodes; the second has the number 5 as its id and fails, and that status
      // passes through ReadArray to st.
      auto dev = f.Nested(item, "devices", "Device");
      if (!dev) return Fail(dev.error());
      std::string id;
      if (auto s = dev->ReadString("id", id); !s) return s;
    }
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal number into Go struct field Device.devices.id of type string");

  auto wrong = f.ReadObject("bad", "Bad", [](const JsonFields&) { return Ok(); });
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal string into Go struct field Settings.bad of type Bad");
  auto wrong_arr = f.ReadArray("audio", "[]int", [](const Json&) { return Ok(); });
  ASSERT_FALSE(wrong_arr.has_value());
  EXPECT_EQ(wrong_arr.error().Message(),
            "json: cannot unmarshal object into Go struct field Settings.audio of type []int");

  Json raw = "untouched";
  ASSERT_TRUE(f.ReadRaw("extra", raw));
  EXPECT_EQ(raw.dump(), R"({"k":[1,{"z":null}]})");
  // A raw read stores null, where a typed read would have skipped it.
  ASSERT_TRUE(f.ReadRaw("video", raw));
  EXPECT_TRUE(raw.is_null());
  // An absent key leaves raw as the step above set it, at null.
  ASSERT_TRUE(f.ReadRaw("missing", raw));
  EXPECT_TRUE(raw.is_null());
}

}  // namespace
}  // namespace qv
