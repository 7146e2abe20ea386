/*
 * Checks receipt_label, which maps a label key and a language code to a UTF-8 text. The first test
 * pins sample texts for known pairs. The second walks every key in kKeys across "lt", "en" and
 * "ru" and checks that each text is present and written in the expected script. The third shows
 * that anything outside those keys and the three exact codes yields an empty view rather than a
 * fallback to another language.
 */
#include "printer/receipt/receipt_labels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolmi::receipt {
namespace {

// The sixteen keys the label table must cover; the second and third tests iterate over this list.
constexpr std::string_view kKeys[] = {"receiptTitle",    "number",          "date",
                                      "buyer",           "subtotal",        "vatTotal",
                                      "total",           "rounding",        "amountToPay",
                                      "amountTendered",  "change",          "fiscalVerify",
                                      "fiscalReceiptNo", "fiscalCashRegNo", "fiscalSignature",
                                      "fiscalCode"};

TEST(ReceiptLabels, LooksUpByKeyAndLanguage) {
  EXPECT_EQ(receipt_label("total", "lt"), "I\xC5\xA1 viso");
  EXPECT_EQ(receipt_label("total", "en"), "Total");
  EXPECT_EQ(receipt_label("total", "ru"), "\xD0\x92\xD1\x81\xD0\xB5\xD0\xB3\xD0\xBE");
  EXPECT_EQ(receipt_label("receiptTitle", "lt"),
            "KASOS \xC4\x8C"
            "EKIS");                                           // U+010C
  EXPECT_EQ(receipt_label("buyer", "lt"), "Pirk\xC4\x97jas");  // U+0117
  EXPECT_EQ(receipt_label("number", "ru"), "\xE2\x84\x96");    // U+2116 alone
  EXPECT_EQ(receipt_label("fiscalVerify", "ru"),
            "\xD0\x9F\xD0\xA0\xD0\x9E\xD0\x92\xD0\x95\xD0\xA0\xD0\x9A\xD0\x90 "
            "\xD0\xA7\xD0\x95\xD0\x9A\xD0\x90 VMI");
  EXPECT_EQ(receipt_label("fiscalCashRegNo", "en"), "Cash register no.");
}

TEST(ReceiptLabels, EveryKeyHasThreeTextsOfTheRightScript) {
  for (const auto key : kKeys) {
    for (const auto lang : {"lt", "en", "ru"}) {
      const std::string_view text = receipt_label(key, lang);
      ASSERT_FALSE(text.empty()) << key << " " << lang;
      // Precomposed letters only: no combining marks (U+0300..U+036F start with 0xCC/0xCD).
      EXPECT_EQ(text.find_first_of("\xCC\xCD"), std::string_view::npos) << key << " " << lang;
    }
    // English texts may use only ASCII letters, space, period and colon.
    EXPECT_EQ(receipt_label(key, "en").find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz .:"),
              std::string_view::npos)
        << key;
    // Russian texts: Cyrillic apart from "VMI" of the fiscal heading.
    std::string ru(receipt_label(key, "ru"));
    // Cut from the first " VMI" to the end, so the Latin letters of the fiscal heading don't fail
    // the check below.
    if (key == "fiscalVerify") ru.erase(ru.find(" VMI"));
    EXPECT_EQ(ru.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << key;
  }
}

TEST(ReceiptLabels, OtherKeysAndCodesGiveTheEmptyText) {
  using namespace std::string_view_literals;
  // Language codes match exactly: upper case, extra characters, a leading or trailing space and a
  // code with an embedded NUL (length 3 through the sv literal) all miss.
  for (const auto lang :
       {"LT"sv, "EN"sv, "Ru"sv, "rus"sv, "r"sv, ""sv, "lt "sv, " en"sv, "de"sv, "ru\0"sv}) {
    for (const auto key : kKeys) {
      EXPECT_TRUE(receipt_label(key, lang).empty()) << key << " [" << lang << "]";
    }
  }
  // Keys match the same way, exactly by case and by length.
  for (const auto key : {"Date", "dat", "totals", "", "TOTAL", "total "}) {
    for (const auto lang : {"lt", "en", "ru"}) {
      EXPECT_TRUE(receipt_label(key, lang).empty()) << key;
    }
  }
}

}  // namespace
}  // namespace tolmi::receipt
