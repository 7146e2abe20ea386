/*
 * Looks up the fixed wordings of a receipt in a sixteen-entry table by scanning for the label key,
 * then picks the text for one of three language codes.
 */
#include "printer/receipt/receipt_labels.hpp"

#include <array>

namespace tolmi::receipt {

namespace {

struct Label {
  std::string_view key;
  std::string_view lt;
  std::string_view en;
  std::string_view ru;
};

// Each entry holds the key, then the Lithuanian, English and Russian texts, the same order in
// which receipt_label tests "lt", "en" and "ru".
constexpr std::array<Label, 16> kLabels = {{
    {"receiptTitle", "KASOS ČEKIS", "CASH RECEIPT", "КАССОВЫЙ ЧЕК"},
    {"number", "Nr.", "No.", "№"},
    {"date", "Data", "Date", "Дата"},
    {"buyer", "Pirkėjas", "Buyer", "Покупатель"},
    {"subtotal", "Suma be PVM", "Subtotal excl. VAT", "Сумма без НДС"},
    {"vatTotal", "PVM", "VAT", "НДС"},
    {"total", "Iš viso", "Total", "Всего"},
    {"rounding", "Apvalinimas", "Rounding", "Округление"},
    {"amountToPay", "Mokėti", "To pay", "К оплате"},
    {"amountTendered", "Gauta", "Tendered", "Получено"},
    {"change", "Grąža", "Change", "Сдача"},
    {"fiscalVerify", "KVITO PATIKRINIMUI VMI", "RECEIPT VERIFICATION VMI", "ПРОВЕРКА ЧЕКА VMI"},
    {"fiscalReceiptNo", "Kvito numeris", "Receipt number", "Номер чека"},
    {"fiscalCashRegNo", "Kasos aparato nr.", "Cash register no.", "Номер кассы"},
    {"fiscalSignature", "Kvito parašas", "Receipt signature", "Подпись чека"},
    {"fiscalCode", "Kvito kodas", "Receipt code", "Код чека"},
}};

}  // namespace

std::string_view receipt_label(std::string_view key, std::string_view lang) {
  for (const Label& label : kLabels) {
    if (label.key != key) continue;
    if (lang == "lt") return label.lt;
    if (lang == "en") return label.en;
    if (lang == "ru") return label.ru;
    // A known key with an unknown language code ends the scan here with the empty text; it does
    // not fall back to another language.
    return {};
  }
  return {};
}

}  // namespace tolmi::receipt
