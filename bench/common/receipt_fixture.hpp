#pragma once
// The receipt that the benchmarks read and print: a shop's receipt with `lines` sold lines
// (Lithuanian texts with escapes, whole and fractional quantities), one VAT rate and a fiscal
// block whose verification address is `qr_url`.
#include <string>
#include <string_view>

namespace tolmi::bench {

inline std::string receipt_json_text(int lines, std::string_view qr_url) {
  std::string text =
      R"({"companyName":"UAB Tolmi prekyba","companyCode":"304123456","vatCode":"LT100009876543",)"
      R"("companyAddress":"Gedimino pr. 1, Vilnius","receiptNumber":"KV-000123",)"
      R"("date":"2024-05-01 10:15:00","buyerName":"Jonas Jonaitis","lang":"lt","lines":[)";
  for (int i = 0; i < lines; ++i) {
    if (i > 0) text += ',';
    text += R"({"description":"Prek\u0117 nr. )" + std::to_string(i) +
            R"( \u0161viesi kava 250 g","quantity":)" + std::to_string(1 + i % 3) +
            (i % 4 == 0 ? ".5" : "") + R"(,"unitPrice":)" + std::to_string(199 + i) +
            R"(,"vatRate":21,"lineTotal":)" + std::to_string(398 + 2 * i) + "}";
  }
  text +=
      R"(],"subtotal":123456,"vatTotal":25926,"total":149382,"totalRounded":149380,)"
      R"("roundingDiff":-2,"amountTendered":150000,"changeAmount":620,)"
      R"("vatSummary":[{"rate":21,"base":123456,"vat":25926,"total":149382}],)"
      R"("fiscal":{"documentNumber":123,"cashRegisterNo":"K-7","signatureFormatted":"AB12 CD34",)"
      R"("hashFormatted":"FF00","qrUrl":")";
  text += qr_url;
  text += R"("}})";
  return text;
}

}  // namespace tolmi::bench
