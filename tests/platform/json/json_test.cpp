/*
 * Tests the JSON layer: parse gives a Value or an error text, write_compact and write_pretty emit
 * object keys in byte order, format_double chooses the text of a number, and render_value and the
 * read_*_value helpers build error messages in a fixed wording. read_record_text pulls a fixed set
 * of named fields out of JSON text. The two helpers at the top turn a parse failure into a test
 * failure and build deeply nested arrays. Several cases use 100,000 levels of nesting or
 * 100,000-byte inputs, showing that parsing, writing and destroying do not recurse and that error
 * texts stay short.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace tolmi::platform::json {
namespace {

using Kind = Value::value_t;

// For text that must parse: a failure is reported with its error text, and a null Value is
// returned so the test can go on.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : Value();
}

// depth '[' followed by depth ']', e.g. 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// --- Parsing ---------------------------------------------------------------------------------

TEST(JsonParse, NumberKindsFollowTheText) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // The text decides the kind. An integer without a sign is unsigned and one with '-' is signed.
  // Any fraction or exponent makes a float, as does an integer outside the 64-bit ranges. "-0" is
  // a float so that its sign survives.
  const Case cases[] = {
      {"0", Kind::number_unsigned},
      {"18446744073709551615", Kind::number_unsigned},
      {"-1", Kind::number_integer},
      {"-9223372036854775808", Kind::number_integer},
      {"-0", Kind::number_float},
      {"18446744073709551616", Kind::number_float},
      {"-9223372036854775809", Kind::number_float},
      {"12.0", Kind::number_float},
      {"1e2", Kind::number_float},
      {"-0.0", Kind::number_float},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text).type(), c.kind) << c.text;
  }
  // Inside an array the -0 also keeps its sign bit, which the comparison with 0.0 alone cannot
  // show.
  const double minus_zero = parsed("[-0]")[0].get<double>();
  EXPECT_EQ(minus_zero, 0.0);
  EXPECT_TRUE(std::signbit(minus_zero));
  EXPECT_EQ(parsed(R"({"a":{"b":-0}})")["a"]["b"].type(), Kind::number_float);
  EXPECT_EQ(parsed("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
  // One past the unsigned maximum is 2^64, which a double holds exactly.
  EXPECT_EQ(parsed("18446744073709551616").get<double>(), 18446744073709551616.0);
}

TEST(JsonParse, RepeatedKeyKeepsTheLastAndKeysIterateInByteOrder) {
  const Value v = parsed(R"({"b":1,"\u00e9":0,"a":{"x":1},"Z":0,"b":3,"a":[2]})");
  EXPECT_EQ(write_compact(v), "{\"Z\":0,\"a\":[2],\"b\":3,\"\xC3\xA9\":0}");
}

TEST(JsonParse, BadTextGivesAnError) {
  // These 100,000 brackets fail because the text ends while they are still open, not because of
  // depth: the same depth, closed, parses in DeepNestingNeedsNoStack.
  const std::string deep_open(100000, '[');
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\":1} x",
      "1 2",
      "nul",
      "NaN",
      "01",
      "'a'",
      "\"\xFF\"",
      "\"a\nb\"",
      "1e400",
      "-1e400",
      "\xEF\xBB\xBF{}",
      "// c\n1",
      std::string("[1\0]", 4),
      deep_open,
      nested_arrays(100000) + "]",
      "\"" + std::string(100000, 'x'),
  };
  for (const auto& text : cases) {
    const auto v = parse(text);
    // substr(0, 20) keeps the failure message short for the 100,000-byte inputs.
    ASSERT_FALSE(v.has_value()) << text.substr(0, 20);
    EXPECT_FALSE(v.error().empty());
    EXPECT_LT(v.error().size(), 400u) << "an error text quotes at most a short part of the input";
  }
  // Columns count from 1: '[' is column 1, '1' is 2 and ',' is 3, so the ']' is column 4.
  EXPECT_EQ(parse("[1,]").error(),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; "
            "expected '[', '{', or a literal");
  // An overflowing number gets its own wording, which quotes the number's text.
  EXPECT_EQ(parse("1e400").error(), "number overflow parsing '1e400'");
}

// A raw NUL byte is a syntax error wherever it stands (the library's lexer alone would take it
// for the end of the text); an error before it is reported first, as for any other text.
TEST(JsonParse, RawNulByteIsASyntaxError) {
  using namespace std::string_literals;
  const std::string at = "parse error at line ";
  const std::string nul = ": syntax error while parsing value - unexpected NUL byte (U+0000)";
  const std::pair<std::string, std::string> cases[] = {
      {"123\0junk"s, at + "1, column 4" + nul},
      {"{\"a\":1}\0junk"s, at + "1, column 8" + nul},
      {"123\0"s, at + "1, column 4" + nul},     // a number, then a NUL: nothing else
      {"\"a\0b\""s, at + "1, column 3" + nul},  // unescaped inside a string
      {"\0"s, at + "1, column 1" + nul},
      {"[1,\n 2\0]"s, at + "2, column 3" + nul},
      {"[1,]\0"s,
       "parse error at line 1, column 4: syntax error while parsing value - "
       "unexpected ']'; expected '[', '{', or a literal"},
  };
  for (const auto& [text, error] : cases) {
    const auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << testing::PrintToString(text);
    EXPECT_EQ(v.error(), error) << testing::PrintToString(text);
  }
  // An escaped NUL is an ordinary character of a string.
  EXPECT_EQ(parsed("\"a\\u0000b\"").get_ref<const std::string&>(), "a\0b"s);
}

TEST(JsonParse, ErrorTextIsValidUtf8) {
  // The bad byte is replaced rather than copied, so the error stays valid UTF-8 even when the
  // input is not.
  const auto v = parse("\"\xFF\"");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().find('\xFF'), std::string::npos);
  EXPECT_NE(v.error().find("\xEF\xBF\xBD"), std::string::npos);
}

// A Value 100,000 levels deep is parsed, written and destroyed without recursion (this test
// runs on the main thread's default stack, where recursion that deep overflows).
TEST(JsonParse, DeepNestingNeedsNoStack) {
  const std::string text = nested_arrays(100000);
  {
    // The inner block destroys the 100,000-deep array here, before the object case is built, so
    // destruction is exercised on its own.
    const Value v = parsed(text);
    EXPECT_EQ(write_compact(v), text);
  }
  std::string objects;
  // Builds {"a":{"a":...null...}}, 100,000 levels deep.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "null";
  objects += std::string(100000, '}');
  const Value v = parsed(objects);
  EXPECT_EQ(write_compact(v), objects);
  // Pretty text grows with the square of the depth, so a shallower value shows that form.
  const std::string pretty = write_pretty(parsed(nested_arrays(3000)));
  // Each level adds two spaces of indentation to both its opening and its closing line, so 3000
  // levels already take about 4 × 4,498,500 ≈ 18 million bytes.
  EXPECT_TRUE(pretty.starts_with("[\n  [\n    [\n"));
  EXPECT_TRUE(pretty.ends_with("\n  ]\n]"));
  // Parsing the pretty text back and writing it compact gives the original brackets.
  EXPECT_EQ(write_compact(parsed(pretty)), nested_arrays(3000));
}

// --- Writing ---------------------------------------------------------------------------------

TEST(JsonWrite, CompactAndPrettyForms) {
  const Value v = parsed(
      R"({"s":"q\"b\\n\n\t\u0001\u001f\u007f\u00e9\u2116","n":[0,-5,18446744073709551615,-0,1.5,1e16,1.5e-7,100.0],)"
      R"("e":[],"o":{},"t":true,"f":false,"z":null,"nest":[{"a":[1]}]})");
  EXPECT_EQ(write_compact(v),
            "{\"e\":[],\"f\":false,\"n\":[0,-5,18446744073709551615,-0.0,1.5,1e+16,1.5e-7,100.0],"
            "\"nest\":[{\"a\":[1]}],\"o\":{},"
            "\"s\":\"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7f\xC3\xA9\xE2\x84\x96\",\"t\":true,"
            "\"z\":null}");
  // Two spaces per level, ": " after a key, and empty containers stay on one line.
  EXPECT_EQ(write_pretty(parsed(R"({"b":[1,{"c":[]}],"a":{},"d":"x"})")),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\"\n"
            "}");
  // For scalars and empty containers, the pretty and compact forms agree.
  const std::pair<const char*, const char*> scalars[] = {
      {"null", "null"}, {"[]", "[]"}, {"{}", "{}"}, {"\"\"", "\"\""}, {"7", "7"}};
  for (const auto& [in, out] : scalars) {
    EXPECT_EQ(write_pretty(parsed(in)), out);
    EXPECT_EQ(write_compact(parsed(in)), out);
  }
}

TEST(JsonWrite, TextsThatAreNotUtf8AreWrittenAsValidJson) {
  // Bad lead, lone continuation, truncated sequence, overlong "/", surrogate, above U+10FFFF.
  const Value v = std::string(
      "a\xFF"
      "b\x80"
      "c\xC3"
      "d\xC0\xAF"
      "e\xED\xA0\x80"
      "f\xF4\x90\x80\x80");
  // Each byte that cannot start or continue a valid sequence becomes one r. The truncated \xC3
  // gives one, the overlong pair two, the surrogate three and the sequence above U+10FFFF four.
  const std::string out = write_compact(v);
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(out, "\"a" + r + "b" + r + "c" + r + "d" + r + r + "e" + r + r + r + "f" + r + r + r +
                     r + "\"");
  // The output parses again, so it is valid JSON.
  EXPECT_TRUE(parse(out).has_value());
  // A valid four-byte sequence passes through unchanged.
  EXPECT_EQ(quote_string("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
}

TEST(JsonWrite, NumberForm) {
  // The cases put the switch to exponent form between 1e-5 and 9.99e-6 on the small side, and
  // between 9999999999999998 and 1e16 on the large side. Integral values in fixed form keep ".0",
  // positive exponents get '+' and negative ones do not. Infinities and NaN have no JSON form and
  // become null.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.0, "12.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-150.25, "-150.25"},
      {1e-5, "0.00001"},
      {9.99e-6, "9.99e-6"},
      {1.5e-7, "1.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1e20, "1e+20"},
      {1.25e100, "1.25e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_double(value), text) << text;
  }
}

TEST(JsonWrite, NumberFormRoundTrips) {
  // A fixed seed, so that a failure can be reproduced.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 200000; ++i) {
    // Reinterprets 64 random bits as a double, which reaches subnormals, huge exponents and both
    // zeros. Infinities and NaNs are skipped because they print as null.
    const double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    const std::string text = format_double(d);
    const auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // The text must parse back as a float, even for an integral value, which the fixed form marks
    // with ".0" and the exponent form with 'e'.
    ASSERT_TRUE(back->is_number_float()) << text;
    // Comparing bit patterns means -0.0 must not come back as 0.0, and every last bit must match.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

// --- Rendering and field readers -------------------------------------------------------------

TEST(JsonRender, OffendingValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"12.0", "floating point `12.0`"},
      {"1e2", "floating point `100.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e20", "floating point `1e+20`"},
      {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
      {R"("100")", R"(string "100")"},
      {R"("a\"b\\c\n\u0000\u007f\u0085\u00e9")",
       "string \"a\\\"b\\\\c\\n\\u0000\\u007f\\u0085\xC3\xA9\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, rendering] : cases) {
    EXPECT_EQ(render_value(parsed(text)), rendering) << text;
  }
}

TEST(JsonFieldReaders, AcceptAndRefuseByKind) {
  // Maps a success to "OK" and a failure to its text, so one string column can hold either.
  const auto err = [](const auto& r) { return r ? std::string("OK") : r.error(); };
  struct Case {
    const char* text;
    std::string i64, f64, u16, text_, boolean;
  };
  // An empty string means that reader is not checked for this text. "invalid value" is for a
  // number of an accepted kind that is out of range, e.g. unsigned 9223372036854775808 for i64.
  // "invalid type" is for a kind the reader refuses, floats included even when integral, like 12.0
  // or -0.
  const Case cases[] = {
      {"0", "OK", "OK", "OK", "invalid type: integer `0`, expected a string",
       "invalid type: integer `0`, expected a boolean"},
      {"65535", "OK", "OK", "OK", "", ""},
      {"70000", "OK", "OK", "invalid value: integer `70000`, expected u16", "", ""},
      {"-1", "OK", "OK", "invalid value: integer `-1`, expected u16", "", ""},
      {"9223372036854775807", "OK", "OK", "", "", ""},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", "OK",
       "", "", ""},
      {"-9223372036854775808", "OK", "OK", "", "", ""},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64", "OK",
       "invalid type: floating point `-9.223372036854776e+18`, expected u16", "", ""},
      {"12.0", "invalid type: floating point `12.0`, expected i64", "OK",
       "invalid type: floating point `12.0`, expected u16", "", ""},
      {"-0", "invalid type: floating point `-0.0`, expected i64", "OK", "", "", ""},
      {"1.5", "", "OK", "invalid type: floating point `1.5`, expected u16", "", ""},
      {"null", "invalid type: null, expected i64", "invalid type: null, expected f64",
       "invalid type: null, expected u16", "invalid type: null, expected a string",
       "invalid type: null, expected a boolean"},
      {"true", "invalid type: boolean `true`, expected i64",
       "invalid type: boolean `true`, expected f64", "", "", "OK"},
      {R"("100")", "invalid type: string \"100\", expected i64",
       "invalid type: string \"100\", expected f64", "invalid type: string \"100\", expected u16",
       "OK", ""},
      {"[]", "", "invalid type: sequence, expected f64", "invalid type: sequence, expected u16",
       "invalid type: sequence, expected a string", ""},
      {"{}", "invalid type: map, expected i64", "", "", "",
       "invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) {
    const Value v = parsed(c.text);
    if (!c.i64.empty()) {
      EXPECT_EQ(err(read_i64_value(v)), c.i64) << c.text;
    }
    if (!c.f64.empty()) {
      EXPECT_EQ(err(read_f64_value(v)), c.f64) << c.text;
    }
    if (!c.u16.empty()) {
      EXPECT_EQ(err(read_u16_value(v)), c.u16) << c.text;
    }
    if (!c.text_.empty()) {
      EXPECT_EQ(err(read_text_value(v)), c.text_) << c.text;
    }
    if (!c.boolean.empty()) {
      EXPECT_EQ(err(read_bool_value(v)), c.boolean) << c.text;
    }
  }
  EXPECT_EQ(*read_i64_value(parsed("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_i64_value(parsed("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(*read_u16_value(parsed("65535")), 65535);
  // 2^53 + 1 has no exact double, so it reads as 2^53.
  EXPECT_EQ(*read_f64_value(parsed("9007199254740993")), 9007199254740992.0);
  EXPECT_EQ(*read_f64_value(parsed("-2")), -2.0);
  EXPECT_EQ(*read_text_value(parsed(R"("")")), "");
  EXPECT_FALSE(*read_bool_value(parsed("false")));
  // Values built in code hold non-negative numbers as signed integers too.
  EXPECT_EQ(*read_u16_value(Value(5)), 5);
  // The same wording as for a parsed unsigned 70000.
  EXPECT_EQ(read_u16_value(Value(70000)).error(), "invalid value: integer `70000`, expected u16");
}

// --- Records from JSON text ------------------------------------------------------------------

constexpr std::string_view kKeys[] = {"width", "height", "x", "maximized"};

// Renders a record result on one line: "array" or "object", then key=compact value for each entry
// in stored order, or "error: " followed by the error text.
std::string entries_of(const std::expected<TextRecord, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out = r->is_array ? "array" : "object";
  for (const auto& [k, v] : r->entries) out += " " + k + "=" + write_compact(v);
  return out;
}

TEST(JsonRecordText, ReadsFieldsInTextOrder) {
  // Only names in kKeys are kept, in the order they appear in the text. Other keys are skipped at
  // any depth and may repeat, but a repeated kept key is an error. An array fills entries by
  // position with empty keys and may hold at most as many elements as kKeys, here 4. Text that is
  // neither object nor array fails with a type error before any trailing text is looked at, as "7
  // trailing" shows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"x":1,"other":{"width":[1,{"q":2}]},"width":-0,"height":2.5,"W":7})",
       "object x=1 width=-0.0 height=2.5"},
      {" \t\r\n{}\n ", "object"},
      {R"({"other":1,"other":2,"maximized":{"a":[true]}})", "object maximized={\"a\":[true]}"},
      {R"([800,600.5,null,false])", "array =800 =600.5 =null =false"},
      {R"([[1,[2]],{"a":1,"a":2}])", "array =[1,[2]] ={\"a\":2}"},
      {"[]", "array"},
      {R"({"width":1,"width":2})", "error: duplicate field `width`"},
      {R"({"x":"bad","x":1})", "error: duplicate field `x`"},
      {"[1,2,3,4,5]",
       "error: syntax error while parsing array - trailing characters: more than 4 elements"},
      {"null", "error: invalid type: null, expected struct WindowState"},
      {"-0", "error: invalid type: floating point `-0.0`, expected struct WindowState"},
      {R"("w")", "error: invalid type: string \"w\", expected struct WindowState"},
      {"7 trailing", "error: invalid type: integer `7`, expected struct WindowState"},
      // A raw NUL byte, and the errors met before one.
      {std::string("{\"width\":1}\0junk", 16),
       "error: parse error at line 1, column 12: syntax error while parsing value - unexpected "
       "NUL byte (U+0000)"},
      {std::string("{\"x\":\"a\0\"}", 10),
       "error: parse error at line 1, column 8: syntax error while parsing value - unexpected "
       "NUL byte (U+0000)"},
      {std::string("{\"x\":1,\"x\":2}\0", 14), "error: duplicate field `x`"},
      {std::string("7\0", 2), "error: invalid type: integer `7`, expected struct WindowState"},
  };
  for (const auto& [text, expected] : cases) {
    // "struct WindowState" only names the expected type in error texts.
    EXPECT_EQ(entries_of(read_record_text(text, kKeys, "struct WindowState")), expected) << text;
  }
}

TEST(JsonRecordText, BadTextGivesAnError) {
  // A skipped field and a kept one, each 100,000 levels deep, are read without recursion. Only the
  // start of the output is compared, since the rest is 200,000 brackets.
  std::string deep_unknown =
      "{\"other\":" + nested_arrays(100000) + ",\"width\":" + nested_arrays(100000) + "}";
  EXPECT_EQ(entries_of(read_record_text(deep_unknown, kKeys, "struct WindowState")).substr(0, 14),
            "object width=[");
  const std::string cases[] = {
      "",
      "{\"width\":1} x",
      "{\"width\":1}}",
      "[1,2,]",
      "[1,2,3,4,]",
      "{\"width\":1,}",
      "\xEF\xBB\xBF{}",
      "{\"width\":1e400}",
      std::string(100000, '{'),
      "[" + std::string(100000, '['),
  };
  for (const auto& text : cases) {
    const auto r = read_record_text(text, kKeys, "struct WindowState");
    ASSERT_FALSE(r.has_value()) << text.substr(0, 20);
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace tolmi::platform::json
