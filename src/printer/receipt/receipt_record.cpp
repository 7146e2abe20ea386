/*
 * Reads the receipt records from platform JSON values, accepting each record either as an object
 * keyed by field name or as an array of its fields in declaration order. Each record type has a
 * RecordSpec that lists its fields. field<&Member> builds one entry whose reader, read_member,
 * converts the JSON value by the member's C++ type through read_as and stores it. read_as recurses
 * through optionals, vectors and nested records, so the one table-driven pair read_object and
 * read_array handles every record. Each reader stops at the first problem and returns its text as
 * the error.
 */
#include "printer/receipt/receipt_record.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolmi::receipt {

namespace {

namespace pj = platform::json;
using Error = std::optional<std::string>;

// Error text for a value of the wrong JSON type, such as "invalid type: <rendered value>, expected
// a sequence".
std::string type_error(const Value& value, std::string_view expected) {
  std::string out = "invalid type: ";
  out += pj::render_value(value);
  out += ", expected ";
  out += expected;
  return out;
}

// Error text for an array form of the wrong size, naming the length that was found.
std::string length_error(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected ";
  out += expected;
  return out;
}

// One field of a record: its key, whether it must be given, and how its value is read into
// the record.
template <typename Record>
struct Field {
  std::string_view key;
  // Set in field() from the member type: false only for std::optional members, so plain values and
  // vectors must be present, though an empty array satisfies a vector.
  bool required;
  Error (*read)(Record& record, const Value& value);
};

// What the readers of one record need: the texts of its errors and its fields in
// declaration order (the order of the array form and of the missing-field check).
template <typename Record>
struct RecordSpec;

// Type tests that let read_as choose the optional and vector rules at compile time.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Declared here first because read_as and these two readers call each other for nested records.
template <typename Record>
std::expected<Record, std::string> read_object(const Value& value);
template <typename Record>
std::expected<Record, std::string> read_array(const Value& value);

// Reads one JSON value by the rule of the field type T.
template <typename T>
std::expected<T, std::string> read_as(const Value& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return pj::read_text_value(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return pj::read_i64_value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return pj::read_f64_value(value);
  } else if constexpr (IsOptional<T>::value) {
    // Null and an absent key both leave an optional field absent.
    if (value.is_null()) return T{};
    // A non-null value must be valid for the inner type; a value of the wrong type is an error,
    // not an absent field.
    auto inner = read_as<typename T::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return std::unexpected(type_error(value, "a sequence"));
    const auto& items = value.get_ref<const Value::array_t&>();
    T list;
    // Elements are read in order, and the first bad element fails the whole list; an empty array
    // gives an empty list.
    list.reserve(items.size());
    for (const Value& item : items) {
      auto element = read_as<typename T::value_type>(item);
      if (!element) return std::unexpected(std::move(element.error()));
      list.push_back(std::move(*element));
    }
    return list;
  } else {
    // A nested record: an object or an array.
    if (value.is_object()) return read_object<T>(value);
    if (value.is_array()) return read_array<T>(value);
    // Any other JSON type, such as a number where FiscalData is expected, fails with "expected
    // struct FiscalData".
    return std::unexpected(type_error(value, RecordSpec<T>::kName));
  }
}

// Splits a pointer-to-data-member type into its record type and member type, so
// field<&ReceiptData::date> needs only the member pointer.
template <typename M>
struct MemberOf;
template <typename Record, typename T>
struct MemberOf<T Record::*> {
  using record = Record;
  using type = T;
};

// The field reader for the data member `Member`, typed by that member.
template <auto Member>
Error read_member(typename MemberOf<decltype(Member)>::record& record, const Value& value) {
  // The member is assigned only after a successful read, so a failed read leaves it at its
  // default.
  auto read = read_as<typename MemberOf<decltype(Member)>::type>(value);
  if (!read) return std::move(read.error());
  record.*Member = std::move(*read);
  return std::nullopt;
}

template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::record> field(std::string_view key) {
  return {key, !IsOptional<typename MemberOf<decltype(Member)>::type>::value, &read_member<Member>};
}

template <>
struct RecordSpec<ReceiptData> {
  static constexpr std::string_view kName = "struct ReceiptData";
  static constexpr std::string_view kLength = "struct ReceiptData with 18 elements";
  // This order fixes the element order of the array form and which missing field is reported
  // first; kLength states the same count of 18.
  static constexpr std::array<Field<ReceiptData>, 18> kFields = {
      field<&ReceiptData::company_name>("companyName"),
      field<&ReceiptData::company_code>("companyCode"),
      field<&ReceiptData::vat_code>("vatCode"),
      field<&ReceiptData::company_address>("companyAddress"),
      field<&ReceiptData::receipt_number>("receiptNumber"),
      field<&ReceiptData::date>("date"),
      field<&ReceiptData::buyer_name>("buyerName"),
      field<&ReceiptData::lang>("lang"),
      field<&ReceiptData::lines>("lines"),
      field<&ReceiptData::subtotal>("subtotal"),
      field<&ReceiptData::vat_total>("vatTotal"),
      field<&ReceiptData::total>("total"),
      field<&ReceiptData::total_rounded>("totalRounded"),
      field<&ReceiptData::rounding_diff>("roundingDiff"),
      field<&ReceiptData::amount_tendered>("amountTendered"),
      field<&ReceiptData::change_amount>("changeAmount"),
      field<&ReceiptData::vat_summary>("vatSummary"),
      field<&ReceiptData::fiscal>("fiscal"),
  };
};

template <>
struct RecordSpec<ReceiptLine> {
  static constexpr std::string_view kName = "struct ReceiptLine";
  static constexpr std::string_view kLength = "struct ReceiptLine with 5 elements";
  static constexpr std::array<Field<ReceiptLine>, 5> kFields = {
      field<&ReceiptLine::description>("description"), field<&ReceiptLine::quantity>("quantity"),
      field<&ReceiptLine::unit_price>("unitPrice"),    field<&ReceiptLine::vat_rate>("vatRate"),
      field<&ReceiptLine::line_total>("lineTotal"),
  };
};

template <>
struct RecordSpec<VatSummaryEntry> {
  static constexpr std::string_view kName = "struct VatSummaryEntry";
  static constexpr std::string_view kLength = "struct VatSummaryEntry with 4 elements";
  static constexpr std::array<Field<VatSummaryEntry>, 4> kFields = {
      field<&VatSummaryEntry::rate>("rate"),
      field<&VatSummaryEntry::base>("base"),
      field<&VatSummaryEntry::vat>("vat"),
      field<&VatSummaryEntry::total>("total"),
  };
};

template <>
struct RecordSpec<FiscalData> {
  static constexpr std::string_view kName = "struct FiscalData";
  static constexpr std::string_view kLength = "struct FiscalData with 5 elements";
  static constexpr std::array<Field<FiscalData>, 5> kFields = {
      field<&FiscalData::document_number>("documentNumber"),
      field<&FiscalData::cash_register_no>("cashRegisterNo"),
      field<&FiscalData::signature_formatted>("signatureFormatted"),
      field<&FiscalData::hash_formatted>("hashFormatted"),
      field<&FiscalData::qr_url>("qrUrl"),
  };
};

// Object form: the entries in the object's own order (ascending byte order of the keys), keys
// that name no field skipped unread; then the required fields in declaration order.
template <typename Record>
std::expected<Record, std::string> read_object(const Value& value) {
  using Spec = RecordSpec<Record>;
  if (!value.is_object()) return std::unexpected(type_error(value, Spec::kName));
  Record record;
  // One flag per field, all false at the start, each set once its key has been read successfully.
  std::array<bool, Spec::kFields.size()> given{};
  for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
    for (std::size_t i = 0; i < Spec::kFields.size(); ++i) {
      // Keys are compared byte for byte. A known key with a bad value fails at once, before the
      // missing-field check, so a type error is reported ahead of any missing field.
      if (Spec::kFields[i].key != key) continue;
      if (Error error = Spec::kFields[i].read(record, item)) return std::unexpected(*error);
      given[i] = true;
      break;
    }
  }
  // For example, an object that lacks "receiptNumber" but has every other required field fails
  // with "missing field `receiptNumber`"; if an earlier-declared required field is also missing,
  // that one is reported instead.
  for (std::size_t i = 0; i < Spec::kFields.size(); ++i) {
    if (Spec::kFields[i].required && !given[i]) {
      std::string out = "missing field `";
      out += Spec::kFields[i].key;
      out += '`';
      return std::unexpected(std::move(out));
    }
  }
  return record;
}

// Array form: one element per field in declaration order; a short array fails where it ends,
// a long one once every field has been read.
template <typename Record>
std::expected<Record, std::string> read_array(const Value& value) {
  using Spec = RecordSpec<Record>;
  if (!value.is_array()) return std::unexpected(type_error(value, Spec::kName));
  const auto& items = value.get_ref<const Value::array_t&>();
  Record record;
  for (std::size_t i = 0; i < Spec::kFields.size(); ++i) {
    // For example, a three-element ReceiptLine array reads description, quantity and unitPrice,
    // then fails at index 3 with "invalid length 3, expected struct ReceiptLine with 5 elements".
    if (i == items.size()) return std::unexpected(length_error(items.size(), Spec::kLength));
    if (Error error = Spec::kFields[i].read(record, items[i])) return std::unexpected(*error);
  }
  // A six-element ReceiptLine array has all five fields read first, so a bad value among them is
  // reported instead of "invalid length 6, expected fewer elements in array".
  if (items.size() > Spec::kFields.size()) {
    return std::unexpected(length_error(items.size(), "fewer elements in array"));
  }
  return record;
}

}  // namespace

// Each pair of entry points fixes the form: the object readers reject an array with a type error,
// and the array readers reject an object.
std::expected<ReceiptData, std::string> read_receipt_data(const Value& object) {
  return read_object<ReceiptData>(object);
}
std::expected<ReceiptData, std::string> read_receipt_data_array(const Value& array) {
  return read_array<ReceiptData>(array);
}
std::expected<ReceiptLine, std::string> read_receipt_line(const Value& object) {
  return read_object<ReceiptLine>(object);
}
std::expected<ReceiptLine, std::string> read_receipt_line_array(const Value& array) {
  return read_array<ReceiptLine>(array);
}
std::expected<VatSummaryEntry, std::string> read_vat_summary_entry(const Value& object) {
  return read_object<VatSummaryEntry>(object);
}
std::expected<VatSummaryEntry, std::string> read_vat_summary_entry_array(const Value& array) {
  return read_array<VatSummaryEntry>(array);
}
std::expected<FiscalData, std::string> read_fiscal_data(const Value& object) {
  return read_object<FiscalData>(object);
}
std::expected<FiscalData, std::string> read_fiscal_data_array(const Value& array) {
  return read_array<FiscalData>(array);
}

// Accepts either form of ReceiptData, chosen by the JSON type; any other type fails with "expected
// struct ReceiptData".
std::expected<ReceiptData, std::string> read_receipt_argument(const Value& value) {
  return read_as<ReceiptData>(value);
}

}  // namespace tolmi::receipt
