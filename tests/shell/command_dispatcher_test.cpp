// The page's four commands through the dispatcher, over the in-memory USB host.
#include "shell/core/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "escpos_decoder.hpp"
#include "fake_usb_host.hpp"
#include "platform/json/json.hpp"

namespace tolmi::shell {
namespace {

namespace page = platform::page;
using testing::FakeUsbHost;

// The closing words of every 16-bit argument error, taken from the JSON module so the expected
// texts follow its wording.
const std::string U16 = std::string(platform::json::TYPE_WORD_U16);

// One valid receipt that receipt_arguments places under "data", so tests vary only the printer
// keys; its numbers agree: 2 × 150 = 300 for the line, 248 + 52 = 300 for the totals.
constexpr const char* RECEIPT = R"({
  "companyName": "UAB Tolmi", "receiptNumber": "R-17", "date": "2024-05-01 10:00",
  "lang": "en",
  "lines": [{"description": "Coffee", "quantity": 2, "unitPrice": 150, "vatRate": 21,
             "lineTotal": 300}],
  "subtotal": 248, "vatTotal": 52, "total": 300, "totalRounded": 300, "roundingDiff": 0,
  "vatSummary": [{"rate": 21, "base": 248, "vat": 52, "total": 300}]
})";

// One reply sent through the responder: `ok` tells a resolve from a reject, and `text` is the
// reply's JSON or error text.
struct Answer {
  bool ok = false;
  std::string text;
};

struct Outcome {
  bool handled = false;
  std::vector<Answer> answers;  // what reached the page while the call was alive
};

// Builds a call from window "main" whose responder appends each reply to a vector held by
// shared_ptr, so the lambda's copy stays valid however long the responder is kept. The answers are
// copied before `command` leaves the inner block, so anything the responder does on its
// destruction is not recorded.
Outcome call_with(platform::usb::UsbHost& host, std::string name,
                  page::CommandArguments arguments) {
  auto answers = std::make_shared<std::vector<Answer>>();
  Outcome outcome;
  {
    page::CommandCall command{name,
                              std::move(arguments),
                              page::Responder(
                                  [answers](bool ok, std::string text) {
                                    answers->push_back({ok, std::move(text)});
                                  },
                                  name),
                              "main",
                              "main",
                              {}};
    // The returned flag says whether the name belongs to the dispatcher; the replies themselves
    // arrive only through the responder.
    outcome.handled = dispatch_command(command, host);
    outcome.answers = *answers;
  }
  return outcome;
}

// A parse failure is flagged as a test failure, but the call still goes ahead with null arguments.
Outcome call(platform::usb::UsbHost& host, std::string name, std::string_view json_text) {
  auto value = platform::json::parse(json_text);
  EXPECT_TRUE(value.has_value()) << json_text;
  return call_with(host, std::move(name), page::CommandArguments(value.value_or(nullptr)));
}

// For example, receipt_arguments(R"("vendorId":1046)") yields
// {"data":{…receipt…},"vendorId":1046}.
std::string receipt_arguments(const std::string& rest) {
  return std::string(R"({"data":)") + RECEIPT + "," + rest + "}";
}

// Names match only exactly: a different case, a singular, surrounding spaces, a plugin-style name
// or camelCase are all left unhandled with no reply, and no device is opened.
TEST(CommandDispatcher, OtherNamesAreLeftUnanswered) {
  FakeUsbHost host;
  host.add_device({.device_class = 7});
  for (const char* name : {"List_usb_printers", "list_usb_printer", "list_usb_printers ",
                           " detect_printer", "", "plugin:opener|open_url", "printReceipt"}) {
    const Outcome outcome = call(host, name, "{}");
    EXPECT_FALSE(outcome.handled) << name;
    EXPECT_TRUE(outcome.answers.empty()) << name;
  }
  EXPECT_EQ(host.open_count("fake-1"), 0);
}

TEST(CommandDispatcher, ArgumentErrorsRejectTheCallBeforeTheBodyRuns) {
  struct Case {
    std::string name;
    std::string arguments;  // JSON text
    std::string error;
  };
  // For detect_printer, null, an array or a wrongly cased key all count as a missing vendorId.
  const std::string missing_vendor =
      "invalid args `vendorId` for command `detect_printer`: command detect_printer missing "
      "required key vendorId";
  const std::string bad_vendor = "invalid args `vendorId` for command `detect_printer`: ";
  // Keys are checked in order, so the first bad one names the error: print_receipt with vendorId
  // 70000 and no data reports data. 65536 is one past the 16-bit maximum of 65535, and 1e2 is
  // refused as floating point `100.0` even though its value is whole.
  const Case cases[] = {
      {"detect_printer", "{}", missing_vendor},
      {"detect_printer", R"({"VendorId":1,"productId":2})", missing_vendor},
      {"detect_printer", "null", missing_vendor},
      {"detect_printer", "[1046, 20497]", missing_vendor},
      {"detect_printer", R"({"vendorId":65536,"productId":1})",
       bad_vendor + "invalid value: integer `65536`, expected " + U16},
      {"detect_printer", R"({"vendorId":-1,"productId":1})",
       bad_vendor + "invalid value: integer `-1`, expected " + U16},
      {"detect_printer", R"({"vendorId":1.5,"productId":1})",
       bad_vendor + "invalid type: floating point `1.5`, expected " + U16},
      {"detect_printer", R"({"vendorId":1e2,"productId":1})",
       bad_vendor + "invalid type: floating point `100.0`, expected " + U16},
      {"detect_printer", R"({"vendorId":true,"productId":1})",
       bad_vendor + "invalid type: boolean `true`, expected " + U16},
      {"detect_printer", R"({"vendorId":"1046","productId":1})",
       bad_vendor + "invalid type: string \"1046\", expected " + U16},
      {"detect_printer", R"({"vendorId":null,"productId":1})",
       bad_vendor + "invalid type: null, expected " + U16},
      {"detect_printer", R"({"vendorId":1046})",
       "invalid args `productId` for command `detect_printer`: command detect_printer missing "
       "required key productId"},
      {"print_receipt", "{}",
       "invalid args `data` for command `print_receipt`: command print_receipt missing required "
       "key data"},
      {"print_receipt", R"({"vendorId":70000,"productId":1})",
       "invalid args `data` for command `print_receipt`: command print_receipt missing required "
       "key data"},
      {"print_receipt", R"({"data":{},"vendorId":1,"productId":1})",
       "invalid args `data` for command `print_receipt`: missing field `companyName`"},
      {"print_receipt", R"({"data":null,"vendorId":1,"productId":1})",
       "invalid args `data` for command `print_receipt`: invalid type: null, expected struct "
       "ReceiptData"},
      {"print_receipt", receipt_arguments(R"("vendorId":70000,"productId":1)"),
       "invalid args `vendorId` for command `print_receipt`: invalid value: integer `70000`, "
       "expected " +
           U16},
      {"print_receipt", receipt_arguments(R"("vendorId":1046)"),
       "invalid args `productId` for command `print_receipt`: command print_receipt missing "
       "required key productId"},
      {"print_test_page", R"({"productId":1})",
       "invalid args `vendorId` for command `print_test_page`: command print_test_page missing "
       "required key vendorId"},
      {"print_test_page", R"({"vendorId":1046,"productId":20497,"companyName":null})",
       "invalid args `companyName` for command `print_test_page`: invalid type: null, expected a "
       "string"},
      {"print_test_page", R"({"vendorId":1046,"productId":20497,"companyName":5})",
       "invalid args `companyName` for command `print_test_page`: invalid type: integer `5`, "
       "expected a string"},
  };
  FakeUsbHost host;
  // The attached device matches the printer the arguments name, so any body that ran would have
  // opened it, which the final open_count check would show.
  const std::string printer = host.add_device({.vendor_id = 1046, .product_id = 20497});
  for (const auto& c : cases) {
    const Outcome outcome = call(host, c.name, c.arguments);
    EXPECT_TRUE(outcome.handled) << c.name << " " << c.arguments;
    ASSERT_EQ(outcome.answers.size(), 1u) << c.name << " " << c.arguments;
    EXPECT_FALSE(outcome.answers[0].ok) << c.name << " " << c.arguments;
    EXPECT_EQ(outcome.answers[0].text, c.error) << c.name << " " << c.arguments;
  }
  EXPECT_EQ(host.open_count(printer), 0);
}

// A raw bytes payload is never parsed as arguments; each command rejects it by naming the first
// key it requires.
TEST(CommandDispatcher, BytesPayloadNamesTheFirstKey) {
  FakeUsbHost host;
  const std::pair<const char*, const char*> cases[] = {
      {"detect_printer", "vendorId"},
      {"print_receipt", "data"},
      {"print_test_page", "vendorId"},
  };
  for (const auto& [name, key] : cases) {
    const Outcome outcome =
        call_with(host, name, page::CommandArguments(std::vector<std::uint8_t>{0x7B, 0x7D}));
    ASSERT_EQ(outcome.answers.size(), 1u) << name;
    EXPECT_EQ(outcome.answers[0].text, std::string("invalid args `") + key + "` for command `" +
                                           name + "`: command " + name +
                                           " expected a value for key " + key +
                                           " but the IPC call used a bytes payload");
  }
}

// 0x0416/0x5011 and 0x04B8/0x0202 appear in the listing as 1046/20497 and 1208/514.
TEST(CommandDispatcher, ListUsbPrintersIgnoresArgumentsAndNeverFails) {
  FakeUsbHost host;
  host.add_device({.vendor_id = 0x0416,
                   .product_id = 0x5011,
                   .device_class = 7,
                   .product = "POS-80",
                   .manufacturer = "Maker",
                   .serial_number = "A1"});
  // The unset product and serial number come out as JSON null; the second device's manufacturer
  // text comes from the host, since none is given here.
  host.add_device({.vendor_id = 0x04B8, .product_id = 0x0202, .product = std::nullopt});
  const std::string listed =
      R"([{"vendorId":1046,"productId":20497,"productName":"POS-80","manufacturer":"Maker",)"
      R"("serialNumber":"A1"},{"vendorId":1208,"productId":514,"productName":null,)"
      R"("manufacturer":"Test Devices","serialNumber":null}])";
  // Empty, unrelated and raw bytes arguments all give the same listing.
  for (const auto& arguments : {page::CommandArguments(platform::json::Value::object()),
                                page::CommandArguments(platform::json::parse(R"({"x":1})").value()),
                                page::CommandArguments(std::vector<std::uint8_t>{1, 2, 3})}) {
    const Outcome outcome = call_with(host, "list_usb_printers", arguments);
    EXPECT_TRUE(outcome.handled);
    ASSERT_EQ(outcome.answers.size(), 1u);
    EXPECT_TRUE(outcome.answers[0].ok);
    EXPECT_EQ(outcome.answers[0].text, listed);
  }

  // Even when the host's listing fails, the command resolves successfully with an empty array
  // instead of rejecting.
  host.fail_listing("No such file or directory");
  const Outcome failed = call(host, "list_usb_printers", "{}");
  ASSERT_EQ(failed.answers.size(), 1u);
  EXPECT_TRUE(failed.answers[0].ok);
  EXPECT_EQ(failed.answers[0].text, "[]");
}

// Unknown keys such as "other" are ignored, and no matching device still resolves, with found
// false and product_name null.
TEST(CommandDispatcher, DetectPrinterAnswersTheDetectResult) {
  FakeUsbHost host;
  host.add_device({.vendor_id = 0x0416, .product_id = 0x5011, .product = "POS-80"});
  const std::pair<const char*, const char*> cases[] = {
      {R"({"vendorId":1046,"productId":20497,"other":"ignored"})",
       R"({"found":true,"product_name":"POS-80"})"},
      {R"({"vendorId":65535,"productId":0})", R"({"found":false,"product_name":null})"},
  };
  for (const auto& [arguments, answer] : cases) {
    const Outcome outcome = call(host, "detect_printer", arguments);
    ASSERT_EQ(outcome.answers.size(), 1u) << arguments;
    EXPECT_TRUE(outcome.answers[0].ok);
    EXPECT_EQ(outcome.answers[0].text, answer);
  }
}

// Decodes everything delivered to `printer` as ESC/POS and returns its text lines; a decoding
// failure fails the test and yields an empty list.
std::vector<std::string> printed_lines(const FakeUsbHost& host, const std::string& printer) {
  auto printout = testing::decode_escpos(host.delivered(printer));
  EXPECT_TRUE(printout.has_value()) << printout.error();
  std::vector<std::string> lines;
  if (printout) {
    for (const auto& line : printout->lines()) lines.push_back(line.text);
  }
  return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Both print commands resolve with JSON null, an empty companyName is accepted, and the transfer
// count must grow past the receipt's. open_devices being 0 at the end shows each command released
// the printer.
TEST(CommandDispatcher, PrintingCommandsResolveWithNullAndPrint) {
  FakeUsbHost host;
  const std::string printer = host.add_device({.vendor_id = 1046, .product_id = 20497});

  const Outcome receipt =
      call(host, "print_receipt", receipt_arguments(R"("vendorId":1046,"productId":20497)"));
  EXPECT_TRUE(receipt.handled);
  ASSERT_EQ(receipt.answers.size(), 1u);
  EXPECT_TRUE(receipt.answers[0].ok) << receipt.answers[0].text;
  EXPECT_EQ(receipt.answers[0].text, "null");
  EXPECT_TRUE(contains(printed_lines(host, printer), "UAB Tolmi"));

  const std::size_t receipt_transfers = host.transfer_count(printer);
  const Outcome page =
      call(host, "print_test_page", R"({"vendorId":1046,"productId":20497,"companyName":""})");
  ASSERT_EQ(page.answers.size(), 1u);
  EXPECT_TRUE(page.answers[0].ok) << page.answers[0].text;
  EXPECT_EQ(page.answers[0].text, "null");
  EXPECT_GT(host.transfer_count(printer), receipt_transfers);
  EXPECT_TRUE(contains(printed_lines(host, printer), "TEST PRINT"));
  EXPECT_EQ(host.open_devices(), 0);
}

// With nothing attached, both commands reject with the same open error text produced by the
// command body.
TEST(CommandDispatcher, PrintingFailuresRejectWithTheBodysText) {
  FakeUsbHost host;  // nothing attached
  const std::string not_found = "Failed to open USB printer: IO error: USB device not found";
  const Outcome receipt =
      call(host, "print_receipt", receipt_arguments(R"("vendorId":1046,"productId":20497)"));
  ASSERT_EQ(receipt.answers.size(), 1u);
  EXPECT_FALSE(receipt.answers[0].ok);
  EXPECT_EQ(receipt.answers[0].text, not_found);

  const Outcome page =
      call(host, "print_test_page", R"({"vendorId":1046,"productId":20497,"companyName":"UAB"})");
  ASSERT_EQ(page.answers.size(), 1u);
  EXPECT_FALSE(page.answers[0].ok);
  EXPECT_EQ(page.answers[0].text, not_found);
}

}  // namespace
}  // namespace tolmi::shell
