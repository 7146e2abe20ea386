/*
 * Tests the reader that turns a parsed JSON value into ReceiptData, with its lines, VAT summary
 * entries and optional fiscal block. Each record is accepted either as an object keyed by field
 * name or as a positional array, and nested records may use either form independently inside the
 * same receipt. Failures are compared by exact error text, so the tests also fix which fault is
 * reported when several are present, and how numbers are sorted into integer and floating point.
 * The top-level readers are checked to agree on object input and on array input.
 */
#include "printer/receipt/receipt_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolmi::receipt {
namespace {

namespace pj = platform::json;

// Parses test JSON. A parse failure is recorded as a test failure showing the offending text, and
// an empty Value is returned so the test keeps running and fails later on its own assertion.
Value json(std::string_view text) {
  auto v = pj::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// The eleven required fields and nothing else.
constexpr std::string_view kMinimal = R"({
  "companyName": "UAB Tolmi", "receiptNumber": "R-17", "date": "2024-05-01 10:00",
  "lang": "lt",
  "lines": [{"description": "Kava", "quantity": 2, "unitPrice": 150, "vatRate": 21,
             "lineTotal": 300}],
  "subtotal": 248, "vatTotal": 52, "total": 300, "totalRounded": 300, "roundingDiff": 0,
  "vatSummary": [{"rate": 21, "base": 248, "vat": 52, "total": 300}]
})";

// The same receipt with every optional field given, in the array form.
constexpr std::string_view kFullArray = R"([
  "UAB Tolmi", "123456789", "LT123456789", "Vilnius", "R-17", "2024-05-01 10:00", "Jonas",
  "ru",
  [["Kava", 1.5, 150, 21.0, 225], {"description": "Arbata", "quantity": 1, "unitPrice": -5,
    "vatRate": 9, "lineTotal": -5}],
  -150, 9223372036854775807, -9223372036854775808, 300, -2, 500, 200,
  [[21, 248, 52, 300]],
  [42, "K-1", "sig", "hash", "https://example.test/q"]
])";

// Collapses a read result to one string, "OK" or the exact error text, so each table case compares
// a single value.
std::string outcome(const std::expected<ReceiptData, std::string>& r) {
  return r ? std::string("OK") : r.error();
}

TEST(ReceiptRecord, MinimalObjectReads) {
  const auto r = read_receipt_argument(json(kMinimal));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->company_name, "UAB Tolmi");
  EXPECT_EQ(r->receipt_number, "R-17");
  EXPECT_EQ(r->date, "2024-05-01 10:00");
  EXPECT_EQ(r->lang, "lt");
  // In the object form, an absent optional key leaves the member empty rather than filling in a
  // default.
  EXPECT_FALSE(r->company_code || r->vat_code || r->company_address || r->buyer_name ||
               r->amount_tendered || r->change_amount || r->fiscal);
  ASSERT_EQ(r->lines.size(), 1u);
  EXPECT_EQ(r->lines[0].description, "Kava");
  EXPECT_EQ(r->lines[0].quantity, 2.0);
  EXPECT_EQ(r->lines[0].unit_price, 150);
  EXPECT_EQ(r->lines[0].vat_rate, 21.0);
  EXPECT_EQ(r->lines[0].line_total, 300);
  EXPECT_EQ(r->subtotal, 248);
  EXPECT_EQ(r->vat_total, 52);
  EXPECT_EQ(r->total, 300);
  EXPECT_EQ(r->total_rounded, 300);
  EXPECT_EQ(r->rounding_diff, 0);
  ASSERT_EQ(r->vat_summary.size(), 1u);
  EXPECT_EQ(r->vat_summary[0].rate, 21.0);
  EXPECT_EQ(r->vat_summary[0].base, 248);
  EXPECT_EQ(r->vat_summary[0].vat, 52);
  EXPECT_EQ(r->vat_summary[0].total, 300);
}

// Positions follow the field order of ReceiptData across 18 elements. The two lines are given once
// as an array and once as an object, and the totals sit at the exact i64 limits to show that no
// precision is lost.
TEST(ReceiptRecord, FullArrayReadsWithNestedFormsMixed) {
  const auto r = read_receipt_argument(json(kFullArray));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->company_code, "123456789");
  EXPECT_EQ(r->vat_code, "LT123456789");
  EXPECT_EQ(r->company_address, "Vilnius");
  EXPECT_EQ(r->buyer_name, "Jonas");
  EXPECT_EQ(r->lang, "ru");
  ASSERT_EQ(r->lines.size(), 2u);
  EXPECT_EQ(r->lines[0].quantity, 1.5);
  EXPECT_EQ(r->lines[1].description, "Arbata");
  EXPECT_EQ(r->lines[1].unit_price, -5);
  EXPECT_EQ(r->subtotal, -150);
  EXPECT_EQ(r->vat_total, INT64_MAX);
  EXPECT_EQ(r->total, INT64_MIN);
  EXPECT_EQ(r->rounding_diff, -2);
  EXPECT_EQ(r->amount_tendered, 500);
  EXPECT_EQ(r->change_amount, 200);
  ASSERT_TRUE(r->fiscal.has_value());
  EXPECT_EQ(r->fiscal->document_number, 42);
  EXPECT_EQ(r->fiscal->cash_register_no, "K-1");
  EXPECT_EQ(r->fiscal->signature_formatted, "sig");
  EXPECT_EQ(r->fiscal->hash_formatted, "hash");
  EXPECT_EQ(r->fiscal->qr_url, "https://example.test/q");
}

// Each case edits the minimal receipt object: a key set to a JSON text, or removed (nullopt).
struct Edit {
  std::string key;
  std::optional<std::string> value;
};
// A case's outcome is either "OK" or the exact expected error message.
struct ObjectCase {
  const char* name;
  std::vector<Edit> edits;
  std::string outcome;
};

// Besides single faults, the table fixes precedence when several keys are wrong. The fault in the
// key that sorts first by bytes is reported, as with date over total and lines over subtotal. A
// wrong value is reported before any missing field. Nested records follow the same rules, so
// lineTotal is reported before vatRate.
TEST(ReceiptRecord, ObjectFormOutcomes) {
  const std::string line_without_vat_rate =
      R"([{"description":"Kava","quantity":2,"unitPrice":150,"lineTotal":300}])";
  // Integers must be written without a fraction or exponent, so 12.0, 1e2 and -0 count as floating
  // point. A value below the i64 minimum is read as floating point. A value just above the i64
  // maximum is an out-of-range integer, and one above the u64 maximum becomes floating point
  // again, which explains the three different texts. Keys match case-sensitively, unknown keys of
  // any value are ignored, and null is accepted only for optional fields.
  const ObjectCase cases[] = {
      {"optional keys absent", {}, "OK"},
      {"lacks vatSummary", {{"vatSummary", {}}}, "missing field `vatSummary`"},
      {"lacks date and subtotal", {{"subtotal", {}}, {"date", {}}}, "missing field `date`"},
      {"lacks vatTotal (never printed)", {{"vatTotal", {}}}, "missing field `vatTotal`"},
      {"key in another case",
       {{"companyName", {}}, {"CompanyName", R"("UAB")"}},
       "missing field `companyName`"},
      {"unknown keys of any value",
       {{"extra", R"({"a":[1,{"b":null}]})"}, {"zzz", "[[],{}]"}, {"", "1e300"}},
       "OK"},
      {"companyCode null", {{"companyCode", "null"}}, "OK"},
      {"lang any text", {{"lang", R"("de")"}}, "OK"},
      {"empty lists", {{"lines", "[]"}, {"vatSummary", "[]"}}, "OK"},
      {"fiscal null", {{"fiscal", "null"}}, "OK"},
      {"companyName null", {{"companyName", "null"}}, "invalid type: null, expected a string"},
      {"subtotal null", {{"subtotal", "null"}}, "invalid type: null, expected i64"},
      {"lines null", {{"lines", "null"}}, "invalid type: null, expected a sequence"},
      {"fiscal 5", {{"fiscal", "5"}}, "invalid type: integer `5`, expected struct FiscalData"},
      {"fiscal short array",
       {{"fiscal", "[]"}},
       "invalid length 0, expected struct FiscalData with 5 elements"},
      {"subtotal 12.0",
       {{"subtotal", "12.0"}},
       "invalid type: floating point `12.0`, expected i64"},
      {"subtotal 1e2", {{"subtotal", "1e2"}}, "invalid type: floating point `100.0`, expected i64"},
      {"subtotal -0", {{"subtotal", "-0"}}, "invalid type: floating point `-0.0`, expected i64"},
      {"subtotal below i64",
       {{"subtotal", "-9223372036854775809"}},
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {"total above i64",
       {{"total", "9223372036854775808"}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"total above u64",
       {{"total", "18446744073709551616"}},
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {"subtotal as text",
       {{"subtotal", R"("100")"}},
       R"(invalid type: string "100", expected i64)"},
      {"quantity true",
       {{"lines",
         R"([{"description":"K","quantity":true,"unitPrice":1,"vatRate":1,"lineTotal":1}])"}},
       "invalid type: boolean `true`, expected f64"},
      {"documentNumber 1.5",
       {{"fiscal", R"({"documentNumber":1.5})"}},
       "invalid type: floating point `1.5`, expected i64"},
      {"lines an object", {{"lines", "{}"}}, "invalid type: map, expected a sequence"},
      {"lines holding 5",
       {{"lines", "[5]"}},
       "invalid type: integer `5`, expected struct ReceiptLine"},
      {"line lacking vatRate", {{"lines", line_without_vat_rate}}, "missing field `vatRate`"},
      {"line of 4 values",
       {{"lines", R"([["Kava",2,150,21]])"}},
       "invalid length 4, expected struct ReceiptLine with 5 elements"},
      {"line of 6 values",
       {{"lines", R"([["Kava",2,150,21,300,"x"]])"}},
       "invalid length 6, expected fewer elements in array"},
      {"empty vat entry",
       {{"vatSummary", "[[]]"}},
       "invalid length 0, expected struct VatSummaryEntry with 4 elements"},
      {"vat entry text",
       {{"vatSummary", R"(["x"])"}},
       R"(invalid type: string "x", expected struct VatSummaryEntry)"},
      {"date before total in byte order",
       {{"total", R"("x")"}, {"date", "5"}},
       "invalid type: integer `5`, expected a string"},
      {"value fault before missing field",
       {{"companyName", {}}, {"amountTendered", R"("x")"}},
       R"(invalid type: string "x", expected i64)"},
      {"nested fault in byte order",
       {{"subtotal", "true"}, {"lines", "[1]"}},
       "invalid type: integer `1`, expected struct ReceiptLine"},
      {"nested value fault before nested missing field",
       {{"lines", R"([{"vatRate":"x","lineTotal":true}])"}},
       R"(invalid type: boolean `true`, expected i64)"},
      {"second element fails",
       {{"vatSummary", R"([[21,1,2,3],{"rate":21,"base":1,"vat":2}])"}},
       "missing field `total`"},
  };
  const Value base = json(kMinimal);
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the minimal object, so edits never carry over to the
    // next case.
    Value data = base;
    // Edits apply in order. A value sets or adds the key with the parsed JSON, and nullopt erases
    // it.
    for (const auto& edit : c.edits) {
      if (edit.value) {
        data[edit.key] = json(*edit.value);
      } else {
        data.erase(edit.key);
      }
    }
    // read_receipt_argument and the object-only read_receipt_data must give identical outcomes for
    // every object.
    EXPECT_EQ(outcome(read_receipt_argument(data)), c.outcome) << c.name;
    EXPECT_EQ(outcome(read_receipt_data(data)), c.outcome) << c.name;
  }
  // With every key gone, the fault reported is companyName, the first required field by byte
  // order.
  EXPECT_EQ(outcome(read_receipt_argument(json("{}"))), "missing field `companyName`");
}

// An empty fiscal object still yields a fiscal record with every member empty, and null on an
// optional top-level field leaves that member empty.
TEST(ReceiptRecord, OptionalAndNestedValues) {
  Value data = json(kMinimal);
  data["fiscal"] = json("{}");
  data["companyCode"] = nullptr;
  data["lines"] = json("[]");
  auto r = read_receipt_argument(data);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->fiscal.has_value());
  EXPECT_FALSE(r->fiscal->document_number || r->fiscal->cash_register_no ||
               r->fiscal->signature_formatted || r->fiscal->hash_formatted || r->fiscal->qr_url);
  EXPECT_FALSE(r->company_code.has_value());
  EXPECT_TRUE(r->lines.empty());

  // Switching fiscal to null removes the record entirely, while the i64 maximum and a negative
  // rounding difference read back unchanged.
  data["fiscal"] = nullptr;
  data["total"] = json("9223372036854775807");
  data["roundingDiff"] = json("-2");
  r = read_receipt_argument(data);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->fiscal.has_value());
  EXPECT_EQ(r->total, INT64_MAX);
  EXPECT_EQ(r->rounding_diff, -2);
}

TEST(ReceiptRecord, RepeatedKeyInPageTextReadsTheLastValue) {
  std::string text(kMinimal);
  // The second total is inserted just before the closing brace, so the key appears twice in the
  // text. The later value, 777, is the one the record ends up with.
  text.insert(text.rfind('}'), R"(, "total": 777)");
  const auto r = read_receipt_argument(json(text));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->total, 777);
}

TEST(ReceiptRecord, ArrayFormOutcomes) {
  const Value full = json(kFullArray);
  // Builds an array of count elements by cycling through the 18 full elements, so index 18 repeats
  // element 0. It then overwrites the chosen positions with parsed JSON.
  const auto with = [&](std::size_t count, std::vector<std::pair<std::size_t, std::string>> set) {
    Value array = Value::array();
    for (std::size_t i = 0; i < count; ++i) array.push_back(full[i % 18]);
    for (const auto& [i, text] : set) array[i] = json(text);
    return array;
  };
  // Elements are read before the length is judged. Five elements with a bad one at index 1 report
  // the type fault, and 19 elements with a map at index 16 report the map rather than the extra
  // length. Positions 1, 2, 3, 6, 14, 15 and 17 take null, while 0 and 9 do not.
  const std::pair<Value, std::string> cases[] = {
      {json("[]"), "invalid length 0, expected struct ReceiptData with 18 elements"},
      {with(17, {}), "invalid length 17, expected struct ReceiptData with 18 elements"},
      {with(19, {}), "invalid length 19, expected fewer elements in array"},
      {with(18, {{1, "null"},
                 {2, "null"},
                 {3, "null"},
                 {6, "null"},
                 {14, "null"},
                 {15, "null"},
                 {17, "null"}}),
       "OK"},
      {with(18, {{9, "null"}}), "invalid type: null, expected i64"},
      {with(18, {{0, "null"}}), "invalid type: null, expected a string"},
      {with(5, {{1, "5"}}), "invalid type: integer `5`, expected a string"},
      {with(19, {{16, "{}"}}), "invalid type: map, expected a sequence"},
      {with(18, {{17, "[null,null,null,null,null,null]"}}),
       "invalid length 6, expected fewer elements in array"},
      {with(18, {{17, "true"}}), "invalid type: boolean `true`, expected struct FiscalData"},
  };
  // Each array must give the same outcome through read_receipt_argument and through the array-only
  // read_receipt_data_array. The compact JSON is printed on failure to identify the case.
  for (const auto& [array, expected] : cases) {
    EXPECT_EQ(outcome(read_receipt_argument(array)), expected) << pj::write_compact(array);
    EXPECT_EQ(outcome(read_receipt_data_array(array)), expected);
  }
}

TEST(ReceiptRecord, ReadersRefuseOtherValues) {
  // A receipt must be an object or an array, and every other JSON kind is refused with its own
  // type named in the message.
  const std::pair<const char*, const char*> arguments[] = {
      {"null", "invalid type: null, expected struct ReceiptData"},
      {"true", "invalid type: boolean `true`, expected struct ReceiptData"},
      {"5", "invalid type: integer `5`, expected struct ReceiptData"},
      {"1.5", "invalid type: floating point `1.5`, expected struct ReceiptData"},
      {R"("data")", R"(invalid type: string "data", expected struct ReceiptData)"},
  };
  for (const auto& [text, expected] : arguments) {
    EXPECT_EQ(outcome(read_receipt_argument(json(text))), expected);
  }
  // The single-form readers refuse the other form, naming it sequence or map.
  EXPECT_EQ(outcome(read_receipt_data(json("[]"))),
            "invalid type: sequence, expected struct ReceiptData");
  EXPECT_EQ(outcome(read_receipt_data_array(json("{}"))),
            "invalid type: map, expected struct ReceiptData");
  // Sub-record readers report errors under their own struct names.
  EXPECT_EQ(read_receipt_line(json("[]")).error(),
            "invalid type: sequence, expected struct ReceiptLine");
  EXPECT_EQ(read_vat_summary_entry_array(json("null")).error(),
            "invalid type: null, expected struct VatSummaryEntry");
  EXPECT_EQ(read_fiscal_data(json("7")).error(),
            "invalid type: integer `7`, expected struct FiscalData");
}

TEST(ReceiptRecord, SubRecordReaders) {
  // The array form of a line takes five values in field order.
  const auto line = read_receipt_line_array(json(R"(["Kava", 2, 150, 21, 300])"));
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(line->quantity, 2.0);
  EXPECT_EQ(read_receipt_line(json(R"({"description":"K"})")).error(), "missing field `quantity`");
  // Object keys may appear in any order.
  const auto entry = read_vat_summary_entry(json(R"({"total":4,"vat":3,"base":2,"rate":9.5})"));
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->rate, 9.5);
  EXPECT_EQ(entry->total, 4);
  // Positions in the fiscal array may hold null, which leaves those members empty.
  const auto fiscal = read_fiscal_data_array(json("[null, null, null, null, \"u\"]"));
  ASSERT_TRUE(fiscal.has_value()) << fiscal.error();
  EXPECT_FALSE(fiscal->document_number.has_value());
  EXPECT_EQ(fiscal->qr_url, "u");
  // The type fault at index 1 is reported ahead of the array having only 2 of its 5 elements.
  EXPECT_EQ(read_fiscal_data_array(json("[1,2]")).error(),
            "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace tolmi::receipt
