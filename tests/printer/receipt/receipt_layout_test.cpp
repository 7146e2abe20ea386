// The receipt layout over the in-memory USB host, read back through the ESC/POS decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "escpos_decoder.hpp"
#include "fake_usb_host.hpp"
#include "printer/receipt/receipt_layout.hpp"

namespace tolmi::receipt {
namespace {

using platform::usb::TransferError;
using testing::FakeUsbHost;
using testing::Justification;
using testing::PrintedItem;
using testing::PrintedLine;
using testing::Printout;

// Ids of the fake printer; print calls with another product id find no device.
constexpr std::uint16_t VENDOR = 0x0416;
constexpr std::uint16_t PRODUCT = 0x5011;
// A full-width dash rule, since receipt lines are 48 columns wide.
const std::string DASHES(48, '-');

// The example receipt: lang "en", two lines, one VAT entry, tendered and change.
ReceiptData example() {
  ReceiptData data;
  data.company_name = "Example Ltd";
  data.company_code = "123456789";
  data.vat_code = "LT123456789";
  data.company_address = "Main Street 1";
  data.receipt_number = "0042";
  data.date = "2025-03-01 10:15";
  data.lang = "en";
  data.lines = {{.description = "Coffee",
                 .quantity = 2,
                 .unit_price = 150,
                 .vat_rate = 21,
                 .line_total = 300},
                {.description = "Sugar",
                 .quantity = 0.5,
                 .unit_price = 200,
                 .vat_rate = 21,
                 .line_total = 100}};
  // Amounts are integer cents: the line totals 300 + 100 give the total of 400, split as a base of
  // 331 plus VAT of 69; 500 tendered leaves 100 change.
  data.subtotal = 331;
  data.vat_total = 69;
  data.total = 400;
  data.total_rounded = 400;
  data.rounding_diff = 0;
  data.amount_tendered = 500;
  data.change_amount = 100;
  data.vat_summary = {{.rate = 21, .base = 331, .vat = 69, .total = 400}};
  return data;
}

// One expected printed line, with the text style the decoder reports for it.
struct Expected {
  Justification justification;
  bool bold;
  int height;
  std::string text;
};
constexpr auto L = Justification::Left;
constexpr auto C = Justification::Center;

// Places left at column 0 and right flush against column 48, counting bytes; for example, "Total:"
// (6) and "4.00 EUR" (8) get 34 spaces between them. Left and right together must fit in 48.
std::string pad(std::string_view left, std::string_view right) {
  return std::string(left) + std::string(48 - left.size() - right.size(), ' ') + std::string(right);
}

class ReceiptLayout : public ::testing::Test {
 protected:
  // Each test gets its own in-memory host with one printer already attached.
  FakeUsbHost host;
  std::string printer = host.add_device({.vendor_id = VENDOR, .product_id = PRODUCT});

  // Prints and decodes; checks that the whole receipt went out and the printer was released.
  Printout print_ok(ReceiptData data) {
    auto result = print_receipt(host, std::move(data), VENDOR, PRODUCT);
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(host.open_devices(), 0);
    EXPECT_TRUE(host.claimed_interfaces(printer).empty());
    auto printout = testing::decode_escpos(host.delivered(printer));
    EXPECT_TRUE(printout.has_value()) << printout.error();
    // The host is replaced and the printer re-added, so a second print_ok in the same test decodes
    // only its own transfers.
    host = FakeUsbHost();
    printer = host.add_device({.vendor_id = VENDOR, .product_id = PRODUCT});
    // On a decode failure an empty printout is returned, so the test goes on and reports its own
    // mismatches.
    return printout.value_or(Printout{});
  }

  // The printed lines from the first dash rule on, without the three feeds.
  static std::vector<std::string> body(const Printout& printout) {
    std::vector<std::string> texts;
    for (const PrintedLine& line : printout.lines()) texts.push_back(line.text);
    // Everything before the first dash rule (header, title, date) is dropped, and the three
    // trailing feed lines are cut off the end.
    auto first = std::find(texts.begin(), texts.end(), DASHES);
    return std::vector<std::string>(first, texts.end() - 3);
  }
};

// Header lines are centred, the title is bold at double height, items and amounts are
// left-justified with amounts right-aligned in 48 columns, and three empty feed lines come before
// the cut.
TEST_F(ReceiptLayout, ExampleReceiptLineByLine) {
  const Printout printout = print_ok(example());
  const std::vector<Expected> expected = {
      {C, true, 1, "Example Ltd"},
      {C, false, 1, "123456789 / LT123456789"},
      {C, false, 1, "Main Street 1"},
      {C, false, 1, ""},
      {C, true, 2, "CASH RECEIPT No. 0042"},
      {C, false, 1, "Date: 2025-03-01 10:15"},
      {C, false, 1, ""},
      {L, false, 1, DASHES},
      {L, false, 1, "Coffee"},
      {L, false, 1, "  2 x 1.50 = 3.00"},
      {L, false, 1, "Sugar"},
      {L, false, 1, "  0.500 x 2.00 = 1.00"},
      {L, false, 1, DASHES},
      {L, false, 1, "Subtotal excl. VAT:" + std::string(21, ' ') + "3.31 EUR"},
      {L, false, 1, "VAT 21%:" + std::string(32, ' ') + "0.69 EUR"},
      {L, true, 1, "Total:" + std::string(34, ' ') + "4.00 EUR"},
      {L, false, 1, "Tendered:" + std::string(31, ' ') + "5.00 EUR"},
      {L, false, 1, "Change:" + std::string(33, ' ') + "1.00 EUR"},
      {L, false, 1, ""},
      {L, false, 1, ""},
      {L, false, 1, ""},
  };
  // There are 21 lines plus the cut. A whole quantity prints without decimals ("2"), a fractional
  // one with three ("0.500"), and 150 cents prints as 1.50.
  ASSERT_EQ(printout.items.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    ASSERT_EQ(printout.items[i].kind, PrintedItem::Kind::Line);
    const PrintedLine& line = printout.items[i].line;
    EXPECT_EQ(line.text, expected[i].text) << describe(line);
    EXPECT_EQ(line.justification, expected[i].justification) << describe(line);
    EXPECT_EQ(line.bold, expected[i].bold) << describe(line);
    EXPECT_EQ(line.height, expected[i].height) << describe(line);
    EXPECT_EQ(line.width, 1);
  }
  EXPECT_EQ(printout.items.back().kind, PrintedItem::Kind::Cut);
  EXPECT_EQ(printout.initialisations, 1);
  // A single code-page selection, 0x33, for language "en".
  EXPECT_EQ(printout.page_codes, std::vector<int>{0x33});
  // Every "-" went out as 0xAD.
  EXPECT_EQ(printout.items[7].line.raw, std::string(48, '\xAD'));
}

// Each command and each run of text goes out as its own bulk transfer, so transfer indices in
// other tests count commands; the first six are fixed and the last is the cut.
TEST_F(ReceiptLayout, CommandsAreSentOneTransferEach) {
  ASSERT_TRUE(print_receipt(host, example(), VENDOR, PRODUCT));
  const auto transfers = host.delivered(printer);
  ASSERT_GE(transfers.size(), 8u);
  EXPECT_EQ(transfers[0], (testing::Bytes{0x1B, 0x40}));
  EXPECT_EQ(transfers[1], (testing::Bytes{0x1B, 0x74, 0x33}));
  EXPECT_EQ(transfers[2], (testing::Bytes{0x1B, 0x61, 0x01}));
  EXPECT_EQ(transfers[3], (testing::Bytes{0x1B, 0x45, 0x01}));
  EXPECT_EQ(transfers[4], (testing::Bytes{'E', 'x', 'a', 'm', 'p', 'l', 'e', ' ', 'L', 't', 'd'}));
  EXPECT_EQ(transfers[5], (testing::Bytes{0x1B, 0x64, 0x01}));
  EXPECT_EQ(transfers.back(), (testing::Bytes{0x1D, 0x56, 0x41, 0x00}));
}

// The language picks both the code page and the label texts.
TEST_F(ReceiptLayout, LanguageChoosesTableAndLabels) {
  ReceiptData ru = example();
  ru.lang = "ru";
  ru.company_name = "\xD0\x90\xD0\x9E \xC4\x97";  // "АО ė": ė is not in Windows-1251
  Printout printout = print_ok(ru);
  EXPECT_EQ(printout.page_codes, std::vector<int>{0x2E});
  auto lines = printout.lines();
  // Cyrillic letters become single bytes, while a letter outside the table passes through as its
  // original two UTF-8 bytes.
  EXPECT_EQ(lines[0].raw, "\xC0\xCE \xC4\x97");
  EXPECT_EQ(lines[4].text,
            "\xD0\x9A\xD0\x90\xD0\xA1\xD0\xA1\xD0\x9E\xD0\x92\xD0\xAB\xD0\x99 "
            "\xD0\xA7\xD0\x95\xD0\x9A \xE2\x84\x96 0042");  // КАССОВЫЙ ЧЕК № 0042

  ReceiptData lt = example();
  lt.lang = "lt";
  printout = print_ok(lt);
  EXPECT_EQ(printout.page_codes, std::vector<int>{0x33});
  EXPECT_EQ(printout.lines()[4].text,
            "KASOS \xC4\x8C"
            "EKIS Nr. 0042");
  // The two-byte letter of the title went out as a single byte in the lt table.
  EXPECT_EQ(printout.lines()[4].raw,
            "KASOS \xC8"
            "EKIS Nr. 0042");

  // Unknown or differently cased codes fall back to code page 0x33 with empty labels, so only
  // separators remain: the title is two spaces and the number, and the date line begins with the
  // colon.
  for (const char* lang : {"RU", "rus", "de", ""}) {
    SCOPED_TRACE(lang);
    ReceiptData other = example();
    other.lang = lang;
    other.fiscal = FiscalData{};
    printout = print_ok(other);
    EXPECT_EQ(printout.page_codes, std::vector<int>{0x33});
    lines = printout.lines();
    EXPECT_EQ(lines[4].text, "  0042");
    EXPECT_EQ(lines[5].text, ": 2025-03-01 10:15");
    // With an empty label, pad keeps only the colon, and the VAT line keeps the space before the
    // rate.
    EXPECT_EQ(lines[13].text, pad(":", "3.31 EUR"));
    EXPECT_EQ(lines[14].text, pad(" 21%:", "0.69 EUR"));
    // The fiscal heading is an empty bold line after the empty line and the dash rule.
    EXPECT_EQ(lines[20].text, "");
    EXPECT_TRUE(lines[20].bold);
  }
}

// The code line prints the company code, joined to the VAT code by " / " when both exist; a VAT
// code alone prints nothing, so the blank line moves up to index 1 and the title to index 2.
TEST_F(ReceiptLayout, CompanyCodeLine) {
  const struct {
    std::optional<std::string> company_code, vat_code;
    std::optional<std::string> line;
  } cases[] = {
      {"123456789", "LT123456789", "123456789 / LT123456789"},
      {"123456789", std::nullopt, "123456789"},
      {std::nullopt, "LT123456789", std::nullopt},
  };
  for (const auto& c : cases) {
    ReceiptData data = example();
    data.company_code = c.company_code;
    data.vat_code = c.vat_code;
    // Without the address line, the blank line follows the code line directly at index 2.
    data.company_address.reset();
    const auto lines = print_ok(data).lines();
    if (c.line) {
      EXPECT_EQ(lines[1].text, *c.line);
      EXPECT_EQ(lines[2].text, "");
    } else {
      EXPECT_EQ(lines[1].text, "");
      EXPECT_EQ(lines[2].text, "CASH RECEIPT No. 0042");
    }
  }
}

// A buyer adds one left-justified line at index 7, after the blank under the date, which pushes
// the first dash rule to index 8.
TEST_F(ReceiptLayout, BuyerLineIsLeftJustified) {
  ReceiptData data = example();
  data.buyer_name = "UAB Pirk\xC4\x97jas";
  const auto lines = print_ok(data).lines();
  EXPECT_EQ(lines[7].text, "Buyer: UAB Pirk\xC4\x97jas");
  EXPECT_EQ(lines[7].justification, Justification::Left);
  EXPECT_EQ(lines[8].text, DASHES);
}

// Rounding and To pay lines appear only when rounding_diff is non-zero, and they show its sign.
// Tendered appears only for a positive amount, and Change only with Tendered and a non-zero
// change. The first case shows that total_rounded and change_amount are ignored when their
// conditions fail.
TEST_F(ReceiptLayout, AmountLinesByTheirConditions) {
  const struct {
    const char* name;
    std::int64_t rounding_diff, total_rounded;
    std::optional<std::int64_t> tendered, change;
    std::vector<std::string> after_total;
  } cases[] = {
      {"no rounding, nothing tendered", 0, 999, std::nullopt, 100, {}},
      {"rounding up",
       2,
       402,
       std::nullopt,
       std::nullopt,
       {pad("Rounding:", "+0.02 EUR"), pad("To pay:", "4.02 EUR")}},
      {"rounding down",
       -2,
       398,
       std::nullopt,
       std::nullopt,
       {pad("Rounding:", "-0.02 EUR"), pad("To pay:", "3.98 EUR")}},
      {"tendered zero", 0, 400, 0, 100, {}},
      {"tendered negative", 0, 400, -5, 100, {}},
      {"tendered without change", 0, 400, 500, 0, {pad("Tendered:", "5.00 EUR")}},
      {"tendered, change absent", 0, 400, 500, std::nullopt, {pad("Tendered:", "5.00 EUR")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptData data = example();
    data.rounding_diff = c.rounding_diff;
    data.total_rounded = c.total_rounded;
    data.amount_tendered = c.tendered;
    data.change_amount = c.change;
    const Printout printout = print_ok(data);
    const auto lines = printout.lines();
    const auto text = body(printout);
    const auto total = std::find(text.begin(), text.end(), pad("Total:", "4.00 EUR"));
    ASSERT_NE(total, text.end());
    EXPECT_EQ(std::vector<std::string>(total + 1, text.end()), c.after_total);
    // The to-pay line is fourth from the end, before the three feeds; it is bold, while the
    // rounding line above it is not.
    if (c.rounding_diff != 0) {
      EXPECT_TRUE(lines[lines.size() - 4].bold);  // the to-pay line
      EXPECT_FALSE(lines[lines.size() - 5].bold);
    }
  }
}

// With no lines and no VAT entries the two dash rules meet, and no VAT line is printed even though
// vat_total is 69. A negative total keeps its sign: -1234 cents is -12.34 EUR.
TEST_F(ReceiptLayout, EmptyListsAndZeroAndNegativeAmounts) {
  ReceiptData data = example();
  data.lines.clear();
  data.vat_summary.clear();
  data.subtotal = 0;
  data.total = -1234;
  data.amount_tendered.reset();
  const auto text = body(print_ok(data));
  EXPECT_EQ(text, (std::vector<std::string>{DASHES, DASHES, pad("Subtotal excl. VAT:", "0.00 EUR"),
                                            pad("Total:", "-12.34 EUR")}));

  data = example();
  // A negative quantity and price print signed, and the line total is printed as given, not
  // recomputed. An empty description still prints an empty line, and 1.0625 rounds to 1.062.
  data.lines = {
      {.description = "Return",
       .quantity = -1,
       .unit_price = -150,
       .vat_rate = 0,
       .line_total = 150},
      {.description = "", .quantity = 1.0625, .unit_price = 0, .vat_rate = 0, .line_total = 0}};
  data.vat_summary = {{.rate = 5.5, .base = 0, .vat = 0, .total = 0},
                      {.rate = 0.1, .base = 0, .vat = -7, .total = 0}};
  const auto lines = body(print_ok(data));
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
      (std::vector<std::string>{"Return", "  -1 x -1.50 = 1.50", "", "  1.062 x 0.00 = 0.00"}));
  // Body indices run as follows: 0 is the dash rule, 1-4 are the two items, 5 is the dash rule, 6
  // is the subtotal, then one line per VAT entry, with the rate in its shortest form and -7 cents
  // shown as -0.07.
  EXPECT_EQ(lines[7], pad("VAT 5.5%:", "0.00 EUR"));
  EXPECT_EQ(lines[8], pad("VAT 0.1%:", "-0.07 EUR"));
}

// The fiscal block follows the total: a blank line, a dash rule, the bold heading, four labelled
// fields, a blank line, then the QR code; the negative document number is printed signed.
TEST_F(ReceiptLayout, FiscalBlock) {
  ReceiptData data = example();
  data.amount_tendered.reset();
  data.fiscal = FiscalData{.document_number = -17,
                           .cash_register_no = "KA-1",
                           .signature_formatted = "SIG",
                           .hash_formatted = "HASH",
                           .qr_url = "https://example.test/r?id=1-2"};
  const Printout printout = print_ok(data);
  const auto text = body(printout);
  const std::vector<std::string> expected_tail = {pad("Total:", "4.00 EUR"),
                                                  "",
                                                  DASHES,
                                                  "RECEIPT VERIFICATION VMI",
                                                  "Receipt number: -17",
                                                  "Cash register no.: KA-1",
                                                  "Receipt signature: SIG",
                                                  "Receipt code: HASH",
                                                  ""};
  EXPECT_EQ(
      std::vector<std::string>(text.end() - static_cast<long>(expected_tail.size()), text.end()),
      expected_tail);
  // The QR code follows the empty line, centred, and left justification returns after it.
  const auto& items = printout.items;
  const auto qr = std::find_if(items.begin(), items.end(), [](const PrintedItem& item) {
    return item.kind == PrintedItem::Kind::QrCode;
  });
  ASSERT_NE(qr, items.end());
  EXPECT_EQ(qr->qr.data, "https://example.test/r?id=1-2");  // "-" not converted in QR data
  EXPECT_EQ(qr->qr.model, 2);
  EXPECT_EQ(qr->qr.module_size, 6);
  EXPECT_EQ(qr->qr.level, 'M');
  EXPECT_EQ(qr->qr.justification, Justification::Center);
  // Only the three feed lines and the cut follow the QR item, so the first feed shows that
  // justification is back to left.
  ASSERT_EQ(items.end() - qr, 5);  // three feeds and the cut follow
  EXPECT_EQ((qr + 1)->line.justification, Justification::Left);
  EXPECT_EQ((qr - 1)->line.text, "");

  const auto lines = printout.lines();
  const auto heading = std::find_if(lines.begin(), lines.end(), [](const PrintedLine& line) {
    return line.text == "RECEIPT VERIFICATION VMI";
  });
  ASSERT_NE(heading, lines.end());
  EXPECT_TRUE(heading->bold);
  EXPECT_FALSE((heading + 1)->bold);

  // With no fields set, the block stops at the heading among the printed lines.
  data.fiscal = FiscalData{};
  const auto bare = body(print_ok(data));
  EXPECT_EQ(std::vector<std::string>(bare.end() - 4, bare.end()),
            (std::vector<std::string>{pad("Total:", "4.00 EUR"), "", DASHES,
                                      "RECEIPT VERIFICATION VMI"}));
}

// The QR payload may hold 7089 bytes. 7090 is refused while the receipt is built, before any
// transfer, yet the device is still closed and released once.
TEST_F(ReceiptLayout, QrCodeLengthLimit) {
  ReceiptData data = example();
  data.fiscal.emplace();
  data.fiscal->qr_url = std::string(7089, 'q');
  ASSERT_TRUE(print_receipt(host, data, VENDOR, PRODUCT));

  // A fresh local host shadows the fixture's, so transfer and release counts start at zero.
  FakeUsbHost host;
  const std::string id = host.add_device({});
  data.fiscal->qr_url = std::string(7090, 'q');
  auto result = print_receipt(host, data, VENDOR, PRODUCT);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Failed to build receipt: Input error: QR code data is too long (7090), its length "
            "should be smaller than 7090");
  EXPECT_EQ(host.transfer_count(id), 0u);
  EXPECT_EQ(host.open_devices(), 0);
  EXPECT_EQ(host.release_count(id), 1);
}

TEST_F(ReceiptLayout, OpenAndTransferFailures) {
  // A product id with no matching device fails at open.
  auto missing = print_receipt(host, example(), VENDOR, PRODUCT + 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to open USB printer: IO error: USB device not found");

  // The tenth transfer fails with a pipe error, reported as a STALL: nine are delivered and ten
  // attempted, and the device is still closed and released once.
  host.fail_transfer(printer, 10, TransferError::Pipe);
  auto stalled = print_receipt(host, example(), VENDOR, PRODUCT);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), "Failed to build receipt: IO error: endpoint STALL condition");
  EXPECT_EQ(host.delivered(printer).size(), 9u);
  EXPECT_EQ(host.transfer_count(printer), 10u);
  EXPECT_EQ(host.open_devices(), 0);
  EXPECT_EQ(host.release_count(printer), 1);
}

// The second print appends exactly the same transfers, so printing carries no state between calls.
TEST_F(ReceiptLayout, RepeatedCallsPrintTheSame) {
  ASSERT_TRUE(print_receipt(host, example(), VENDOR, PRODUCT));
  const auto first = host.delivered(printer);
  ASSERT_TRUE(print_receipt(host, example(), VENDOR, PRODUCT));
  auto both = host.delivered(printer);
  EXPECT_EQ(std::vector(both.begin() + static_cast<long>(first.size()), both.end()), first);
}

// Whole values print as integers and the rest with three decimals, with ties on exact binary
// values going to even. 2^63 saturates to INT64_MAX, whose double is 2^63 again, so it prints as
// that integer, while 1e19 does not read back equal and gets three decimals. -0.0 prints as 0, but
// -0.0001 keeps its sign.
TEST(ReceiptNumbers, QuantityText) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2"},
      {-1.0, "-1"},
      {-0.0, "0"},
      {0.0, "0"},
      {1.5, "1.500"},
      {0.5, "0.500"},
      {0.3333, "0.333"},
      {1.2345, "1.234"},
      {1.0005, "1.000"},
      {1.0625, "1.062"},  // exact tie, to even (down)
      {1.1875, "1.188"},  // exact tie, to even (up)
      {1.0675, "1.067"},  // just below its midpoint as a double
      {0.0005, "0.001"},  // just above
      {-2.5, "-2.500"},
      {-0.0001, "-0.000"},
      {9223372036854775808.0, "9223372036854775807"},  // 2^63 saturates and reads back
      {1e19, "10000000000000000000.000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {-1e19, "-10000000000000000000.000"},
      {4503599627370497.0, "4503599627370497"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_quantity(c.value), c.text) << c.value;
}

// VAT rates print the shortest digits that read back to the same double, written out without an
// exponent and without trailing zeros: 1e23 gives 1 followed by 23 zeros, and the smallest
// subnormal, 5e-324, gives 323 zeros after the point before the 5.
TEST(ReceiptNumbers, VatRateAndDocumentNumber) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {21.0, "21"},
      {5.5, "5.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // the shortest digits, not the double's exact ones
      {-1.2345678901234568e26, "-123456789012345680000000000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-9.0, "-9"},
      {-0.25, "-0.25"},
      {0.0, "0"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_vat_rate(c.value), c.text) << c.value;

  // Document numbers print as plain signed integers, down to INT64_MIN.
  EXPECT_EQ(format_document_number(0), "0");
  EXPECT_EQ(format_document_number(-42), "-42");
  EXPECT_EQ(format_document_number(std::numeric_limits<std::int64_t>::min()),
            "-9223372036854775808");
}

}  // namespace
}  // namespace tolmi::receipt
