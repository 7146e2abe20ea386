// The ESC/POS command stream over the in-memory USB host: bytes of every operation, text in
// the character tables, the open rules and the sending.
#include <gtest/gtest.h>
#include <iconv.h>

#include <functional>

#include "fake_usb_host.hpp"
#include "printer/receipt/printer_command_stream.hpp"

namespace tolmi::receipt {
namespace {

using platform::usb::TransferError;
using testing::Bytes;
using testing::EndpointSpec;
using testing::FakeUsbHost;
using testing::InterfaceSpec;
using testing::VirtualUsbDevice;

// The ids that the default device in FakeUsbHost answers to; the opening tests rely on a device
// built from {} being found under them.
constexpr std::uint16_t VENDOR = 0x0416;
constexpr std::uint16_t PRODUCT = 0x5011;

// Copies each char of the text as one byte, with no character-table translation.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

class PrinterTest : public ::testing::Test {
 protected:
  // Declared before `device` so that the host already exists when the member initialiser adds the
  // device to it.
  FakeUsbHost host;
  std::string device = host.add_device({.vendor_id = VENDOR, .product_id = PRODUCT});

  // Opens by ids through the driver and wraps the connection in a printer. The EXPECT reports the
  // driver's error text when the open fails.
  PrinterObject open_printer() {
    auto connection = open_usb_printer_driver(host, VENDOR, PRODUCT);
    EXPECT_TRUE(connection.has_value()) << describe_printer_error(connection.error());
    return new_printer(std::move(*connection));
  }
};

// --- Bytes of each operation --------------------------------------------------------------

TEST_F(PrinterTest, EachOperationQueuesItsBytes) {
  // Each operation returns an expected<void, PrinterError>; `queued` lists the separate commands
  // it should leave in the queue.
  struct Case {
    const char* name;
    std::function<std::expected<void, PrinterError>(PrinterObject&)> operation;
    std::vector<Bytes> queued;
  };
  // Size packs width-1 into the high nibble and height-1 into the low one: 2x2 gives 0x11 and 8x8
  // gives 0x77. writeln queues its text and a feed as two commands, so an empty text still leaves
  // an empty command. The page code bytes 0x33 and 0x2E are 51 and 46, the tables' page_code
  // values.
  const Case cases[] = {
      {"init", [](auto& p) { return printer_init(p); }, {{0x1B, 0x40}}},
      {"page code 1257",
       [](auto& p) { return printer_page_code(p, WPC1257); },
       {{0x1B, 0x74, 0x33}}},
      {"page code 1251",
       [](auto& p) { return printer_page_code(p, WPC1251); },
       {{0x1B, 0x74, 0x2E}}},
      {"left", [](auto& p) { return printer_justify(p, Justify::Left); }, {{0x1B, 0x61, 0x00}}},
      {"centre", [](auto& p) { return printer_justify(p, Justify::Center); }, {{0x1B, 0x61, 0x01}}},
      {"right", [](auto& p) { return printer_justify(p, Justify::Right); }, {{0x1B, 0x61, 0x02}}},
      {"bold on", [](auto& p) { return printer_bold(p, true); }, {{0x1B, 0x45, 0x01}}},
      {"bold off", [](auto& p) { return printer_bold(p, false); }, {{0x1B, 0x45, 0x00}}},
      {"size 2x2", [](auto& p) { return printer_size(p, 2, 2); }, {{0x1D, 0x21, 0x11}}},
      {"size 1x2", [](auto& p) { return printer_size(p, 1, 2); }, {{0x1D, 0x21, 0x01}}},
      {"size 1x1", [](auto& p) { return printer_size(p, 1, 1); }, {{0x1D, 0x21, 0x00}}},
      {"size 8x8", [](auto& p) { return printer_size(p, 8, 8); }, {{0x1D, 0x21, 0x77}}},
      {"feed", [](auto& p) { return printer_feed(p); }, {{0x1B, 0x64, 0x01}}},
      {"writeln without a table",
       [](auto& p) { return printer_writeln(p, "A-B"); },
       {{0x41, 0x2D, 0x42}, {0x1B, 0x64, 0x01}}},
      {"writeln empty", [](auto& p) { return printer_writeln(p, ""); }, {{}, {0x1B, 0x64, 0x01}}},
      {"control characters pass",
       [](auto& p) { return printer_writeln(p, "a\nb\x1B"); },
       {{0x61, 0x0A, 0x62, 0x1B}, {0x1B, 0x64, 0x01}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh printer for each case, so the queue holds only that operation's commands.
    PrinterObject printer = open_printer();
    ASSERT_TRUE(c.operation(printer).has_value());
    EXPECT_EQ(printer.queued_commands(), c.queued);
  }
}

// After init, the page code of the table already chosen is queued again. Without this, the printer
// would be back on its own default table while the encoder kept using WPC1251.
TEST_F(PrinterTest, InitRepeatsTheCurrentTable) {
  PrinterObject printer = open_printer();
  ASSERT_TRUE(printer_page_code(printer, WPC1251).has_value());
  printer.clear_queue();
  ASSERT_TRUE(printer_init(printer).has_value());
  EXPECT_EQ(printer.queued_commands(), (std::vector<Bytes>{{0x1B, 0x40}, {0x1B, 0x74, 0x2E}}));
}

// Both values must be in 1..8. The width is checked first, so 9x9 reports the width. A rejected
// size queues nothing.
TEST_F(PrinterTest, SizeRejectsValuesOutsideOneToEightWidthFirst) {
  const struct {
    std::uint8_t width, height;
    const char* text;
  } cases[] = {
      {0, 1, "Input error: invalid text_size width: 0"},
      {1, 9, "Input error: invalid text_size height: 9"},
      {9, 9, "Input error: invalid text_size width: 9"},
      {1, 0, "Input error: invalid text_size height: 0"},
      {255, 1, "Input error: invalid text_size width: 255"},
  };
  for (const auto& c : cases) {
    PrinterObject printer = open_printer();
    auto result = printer_size(printer, c.width, c.height);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(describe_printer_error(result.error()), c.text);
    EXPECT_EQ(printer.queued_count(), 0u);
  }
}

// The five parts are joined into one queued command, so they go out as a single transfer. In the
// data part, the two-byte length 0x05 0x00 counts the three bytes 0x31 0x50 0x30 plus the two data
// bytes.
TEST_F(PrinterTest, QrCodeQueuesFivePartsAsOneCommand) {
  PrinterObject printer = open_printer();
  ASSERT_TRUE(printer_qrcode(printer, "AB", QrModel::Model2, 6, QrErrorCorrection::M).has_value());
  const Bytes expected = {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00,  // model 2
                          0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06,        // module 6
                          0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31,        // level M
                          0x1D, 0x28, 0x6B, 0x05, 0x00, 0x31, 0x50, 0x30, 'A',
                          'B',  0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30};
  EXPECT_EQ(printer.queued_commands(), std::vector<Bytes>{expected});
}

// The parts start at offsets 0, 9, 17 and 25, so offset 7 is the model byte, 16 the module size
// and 24 the level. Model1 gives 0x31, H gives 0x33 and L gives 0x30. A module size of 20 is
// lowered to 15. Empty data gives a length of 3. The three-byte "a-č" gives 7, with its UTF-8
// bytes and "-" sent as they are.
TEST_F(PrinterTest, QrCodeParametersAndDataAsGiven) {
  PrinterObject printer = open_printer();
  // Data bytes go out without the character table: "-" stays 2D.
  ASSERT_TRUE(printer_page_code(printer, WPC1257).has_value());
  printer.clear_queue();
  ASSERT_TRUE(printer_qrcode(printer, "", QrModel::Model1, 20, QrErrorCorrection::H).has_value());
  ASSERT_TRUE(printer_qrcode(printer, "a-\xC4\x8D", QrModel::Model2, 1, QrErrorCorrection::L));
  const auto commands = printer.queued_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(Bytes(commands[0].begin() + 7, commands[0].begin() + 9), (Bytes{0x31, 0x00}));
  EXPECT_EQ(commands[0][16], 0x0F);  // module size 20 sent as 15
  EXPECT_EQ(commands[0][24], 0x33);
  EXPECT_EQ(Bytes(commands[0].begin() + 25, commands[0].begin() + 33),
            (Bytes{0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x50, 0x30}));
  EXPECT_EQ(Bytes(commands[1].begin() + 25, commands[1].begin() + 37),
            (Bytes{0x1D, 0x28, 0x6B, 0x07, 0x00, 0x31, 0x50, 0x30, 'a', '-', 0xC4, 0x8D}));
  EXPECT_EQ(commands[1][24], 0x30);
}

// 7089 bytes is the longest accepted data. Its length field is 7089 + 3 = 7092 = 0x1BB4, written
// low byte first at offsets 28 and 29 of the data part. The command size adds the part lengths 9,
// 8, 8, 8 + data and 8.
TEST_F(PrinterTest, QrCodeLengthLimit) {
  PrinterObject printer = open_printer();
  const std::string longest(7089, 'x');
  ASSERT_TRUE(printer_qrcode(printer, longest, QrModel::Model2, 6, QrErrorCorrection::M));
  const auto command = printer.queued_command(0);
  EXPECT_EQ(command.size(), 9 + 8 + 8 + 8 + 7089 + 8u);
  EXPECT_EQ(command[28], (7092 & 0xFF));
  EXPECT_EQ(command[29], (7092 >> 8));

  // Lengths of 7090 and more are rejected with the length in the text. The queue keeps only the
  // one earlier command.
  for (std::size_t length : {7090u, 10000u}) {
    auto result =
        printer_qrcode(printer, std::string(length, 'x'), QrModel::Model2, 6, QrErrorCorrection::M);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(describe_printer_error(result.error()),
              "Input error: QR code data is too long (" + std::to_string(length) +
                  "), its length should be smaller than 7090");
    EXPECT_EQ(printer.queued_count(), 1u);
  }
}

// --- Text in the character tables -------------------------------------------------------

TEST(TextEncoding, CharactersOfTheTableAsOneByteOthersAsUtf8) {
  // With a table, each character found in its upper half becomes that one byte. Every other
  // character, and every byte that is not valid UTF-8, goes out unchanged. Without a table the
  // text passes as it is. In both tables "-" is sent as 0xAD, while the soft hyphen U+00AD has no
  // byte of its own and stays UTF-8.
  const struct {
    const char* text;
    const CharacterTable* table;
    Bytes bytes;
  } cases[] = {
      {"\xC4\x8C", &WPC1257, {0xC8}},                  // Č
      {"\xE2\x82\xAC", &WPC1257, {0x80}},              // €
      {"\xE2\x82\xAC", &WPC1251, {0x88}},              // €
      {"\xD0\x96", &WPC1251, {0xC6}},                  // Ж
      {"\xD0\x96", &WPC1257, {0xD0, 0x96}},            // Ж outside the Baltic table
      {"\xE2\x84\x96", &WPC1251, {0xB9}},              // №
      {"\xE2\x84\x96", &WPC1257, {0xE2, 0x84, 0x96}},  // №
      {"\xC4\x97", &WPC1251, {0xC4, 0x97}},            // ė outside the Cyrillic table
      {"2025-03-01", &WPC1257, {'2', '0', '2', '5', 0xAD, '0', '3', 0xAD, '0', '1'}},
      {"-", &WPC1251, {0xAD}},
      {"\xC2\xAD", &WPC1257, {0xC2, 0xAD}},                      // soft hyphen has no byte
      {"\xC2\xA0", &WPC1257, {0xA0}},                            // no-break space
      {"\xF0\x9F\x98\x80", &WPC1257, {0xF0, 0x9F, 0x98, 0x80}},  // emoji
      {"a-b", nullptr, {'a', '-', 'b'}},                         // no table: UTF-8 as it is
      {"\xD0\x96", nullptr, {0xD0, 0x96}},
      {"\xFF\xC4-", &WPC1257, {0xFF, 0xC4, 0xAD}},  // bytes that are not UTF-8 pass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_text(c.text, c.table), c.bytes);
  }
}

// The Cyrillic table turns each letter into one byte. The Baltic table has none of them, so the
// UTF-8 goes out unchanged.
TEST(TextEncoding, RussianUnderEachTable) {
  const std::string text = "\xD0\x9F\xD1\x80\xD0\xB8";  // При
  EXPECT_EQ(encode_text(text, &WPC1251), (Bytes{0xCF, 0xF0, 0xE8}));
  EXPECT_EQ(encode_text(text, &WPC1257), bytes_of(text));
}

// Every byte of each table against glibc's code page: the same character, except 0xAD,
// which is "-" here, and the undefined bytes, which stand for nothing.
TEST(TextEncoding, TablesMatchTheWindowsCodePages) {
  // page_code is the value that printer_page_code sends for the table.
  const struct {
    const CharacterTable* table;
    const char* charset;
    std::uint8_t page_code;
  } tables[] = {{&WPC1257, "WINDOWS-1257", 51}, {&WPC1251, "WINDOWS-1251", 46}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.charset);
    EXPECT_EQ(t.table->page_code, t.page_code);
    // iconv converts each single upper-half byte into UTF-32LE, and the first three output bytes
    // are read as the code point.
    iconv_t cd = iconv_open("UTF-32LE", t.charset);
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    int undefined = 0;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      char in[1] = {static_cast<char>(byte)};
      char out[8] = {};
      char* in_ptr = in;
      char* out_ptr = out;
      std::size_t in_left = 1, out_left = sizeof out;
      const bool defined =
          iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1);
      // Resets the converter's state between bytes, so a failed byte cannot affect the next one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      char32_t expected = 0;
      if (defined) {
        expected = static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8) |
                   (static_cast<unsigned char>(out[2]) << 16);
      } else {
        ++undefined;
      }
      // The tables put "-" at 0xAD instead of the code page's character, and an undefined byte is
      // expected to hold 0.
      if (byte == 0xAD) expected = U'-';
      EXPECT_EQ(t.table->upper_half[byte - 0x80], expected) << "byte " << std::hex << byte;
      // And back: the character of every defined byte is sent as that byte.
      if (expected != 0) {
        // Hand-built UTF-8 of one to three bytes, enough for any character below U+10000. Sending
        // it through encode_text must give back exactly the original byte.
        std::string utf8;
        const char32_t c = expected;
        if (c < 0x80) {
          utf8 = static_cast<char>(c);
        } else if (c < 0x800) {
          utf8 = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else {
          utf8 = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                  static_cast<char>(0x80 | (c & 0x3F))};
        }
        EXPECT_EQ(encode_text(utf8, t.table), Bytes{static_cast<std::uint8_t>(byte)});
      }
    }
    // The number of bytes that iconv reports as undefined in each code page.
    EXPECT_EQ(undefined, t.table == &WPC1257 ? 12 : 1);
    iconv_close(cd);
  }
}

// Before any page code the encoder has no table, so "-" goes out as 0x2D. After WPC1257 is chosen,
// the same character goes out as 0xAD.
TEST_F(PrinterTest, WritelnUsesTheCurrentTable) {
  PrinterObject printer = open_printer();
  ASSERT_TRUE(printer_writeln(printer, "-"));
  ASSERT_TRUE(printer_page_code(printer, WPC1257));
  ASSERT_TRUE(printer_writeln(printer, "A-B"));
  EXPECT_EQ(
      printer.queued_commands(),
      (std::vector<Bytes>{
          {0x2D}, {0x1B, 0x64, 0x01}, {0x1B, 0x74, 0x33}, {0x41, 0xAD, 0x42}, {0x1B, 0x64, 0x01}}));
}

// --- Opening --------------------------------------------------------------------------------

Bytes configuration(std::uint8_t value, std::vector<InterfaceSpec> interfaces) {
  // Same helper as in the discovery tests: a configuration descriptor with the given value and
  // interfaces.
  return testing::configuration_descriptor(value, interfaces);
}

TEST(PrinterOpen, FailuresCarryTheirTexts) {
  // Bit 7 of an endpoint address marks IN, so 0x83 is an IN endpoint and 0x01 an OUT one. Only the
  // first interface's endpoints are used, which is why `both` in second place does not help. An
  // interrupt IN endpoint is not taken as the IN endpoint.
  const InterfaceSpec out_only{.endpoints = {{.address = 0x01}}};
  const InterfaceSpec both{.number = 1, .endpoints = {{.address = 0x02}, {.address = 0x83}}};
  const InterfaceSpec interrupt_in{
      .endpoints = {{.address = 0x01}, {.address = 0x82, .attributes = testing::INTERRUPT}}};
  const struct {
    const char* name;
    std::function<void(FakeUsbHost&, const std::string&)> script;
    VirtualUsbDevice device;
    const char* text;
  } cases[] = {
      {"listing fails",
       [](auto& h, auto&) { h.fail_listing("Permission denied (os error 13)"); },
       {},
       "IO error: Permission denied (os error 13)"},
      {"other ids only",
       nullptr,
       {.vendor_id = VENDOR, .product_id = PRODUCT + 1},
       "IO error: USB device not found"},
      {"open refused",
       [](auto& h, auto& id) { h.refuse_open(id, "Access denied (insufficient permissions)"); },
       {},
       "IO error: Access denied (insufficient permissions)"},
      {"not configured",
       nullptr,
       {.active_configuration = 0},
       "IO error: device is not configured"},
      {"no set for the active value",
       nullptr,
       {.active_configuration = 3},
       "IO error: no descriptor found for active configuration 3"},
      {"active set left out",
       [](auto& h, auto& id) { h.fail_configuration_read(id, 0); },
       {},
       "IO error: no descriptor found for active configuration 1"},
      {"no interface descriptor",
       nullptr,
       {.configurations = {configuration(1, {})}},
       "IO error: no suitable input or output endpoints found for USB device"},
      {"first interface lacks bulk IN",
       nullptr,
       {.configurations = {configuration(1, {out_only, both})}},
       "IO error: no suitable input or output endpoints found for USB device"},
      {"interrupt IN does not count",
       nullptr,
       {.configurations = {configuration(1, {interrupt_in})}},
       "IO error: no suitable input or output endpoints found for USB device"},
      {"no interface listed",
       [](auto& h, auto& id) { h.override_interface_numbers(id, {}); },
       {},
       "IO error: no suitable interface number found for USB device"},
      {"claim fails",
       [](auto& h, auto& id) { h.fail_claim(id, "Resource busy"); },
       {},
       "IO error: Resource busy"},
  };
  // Each failure must leave the device closed, unclaimed and without transfers. Its text comes
  // from the open step that failed, with an "IO error: " prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbHost host;
    const std::string id = host.add_device(c.device);
    if (c.script) c.script(host, id);
    auto connection = open_usb_printer_driver(host, VENDOR, PRODUCT);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind, PrinterError::Kind::Io);
    EXPECT_EQ(describe_printer_error(connection.error()), c.text);
    EXPECT_EQ(host.open_devices(), 0);
    EXPECT_EQ(host.transfer_count(id), 0u);
    EXPECT_TRUE(host.claimed_interfaces(id).empty());
  }
}

TEST(PrinterOpen, EndpointsOfTheFirstInterfaceLaterOnesReplacingEarlier) {
  FakeUsbHost host;
  // The endpoints of the first interface come in two OUT/IN pairs with an interrupt IN between
  // them. The later pair is expected to win: OUT 0x05 and IN 0x86.
  const InterfaceSpec first{.number = 0,
                            .endpoints = {{.address = 0x01},
                                          {.address = 0x81},
                                          {.address = 0x83, .attributes = testing::INTERRUPT},
                                          {.address = 0x05},
                                          {.address = 0x86}}};
  const InterfaceSpec second{.number = 1, .endpoints = {{.address = 0x07}, {.address = 0x88}}};
  Bytes set = configuration(2, {first, second});
  // A short interface-type descriptor inside the first interface does not end it.
  const std::size_t after_first_interface = 9 + 9;
  // Offset 18 is just past the 9-byte configuration header and the first interface's 9-byte
  // descriptor. The inserted descriptor is 4 bytes long with type 4.
  set.insert(set.begin() + after_first_interface, {4, 4, 9, 9});
  // Offset 2 is the low byte of the configuration's total length, which must cover the inserted
  // bytes.
  set[2] = static_cast<std::uint8_t>(set.size());
  // The active value 2 selects the second set, even though a printer set with value 1 comes first.
  const std::string id = host.add_device(
      {.configurations = {testing::printer_configuration(1), set}, .active_configuration = 2});
  // The host lists interface 4 before 0, so 4 is claimed even though it does not appear in the
  // descriptor.
  host.override_interface_numbers(id, {4, 0});
  auto connection = open_usb_printer_driver(host, VENDOR, PRODUCT);
  ASSERT_TRUE(connection.has_value()) << describe_printer_error(connection.error());
  EXPECT_EQ(connection->out_endpoint(), 0x05);
  EXPECT_EQ(connection->in_endpoint(), 0x86);
  // The first listed interface is claimed, whatever interface the endpoints came from.
  EXPECT_EQ(connection->interface_number(), 4);
  EXPECT_EQ(host.claimed_interfaces(id), std::vector<std::uint8_t>{4});
  EXPECT_EQ(connection->vendor_id(), VENDOR);
  EXPECT_EQ(connection->product_id(), PRODUCT);
}

// The device with product id 1 is skipped. The next device, left at the default ids, is opened
// even though its class is 0xFF. Opening stops there, so the third device is never touched.
TEST(PrinterOpen, FirstDeviceInListingOrderWhateverItsClass) {
  FakeUsbHost host;
  host.add_device({.vendor_id = VENDOR, .product_id = 1});
  const std::string first = host.add_device({.device_class = 0xFF});
  const std::string second = host.add_device({.device_class = 7});
  auto connection = open_usb_printer_driver(host, VENDOR, PRODUCT);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(host.open_count(first), 1);
  EXPECT_EQ(host.open_count(second), 0);
}

// Destroying the printer at the end of the block releases the claimed interface once and closes
// the device.
TEST(PrinterOpen, ReleasingTheConnectionReleasesTheInterfaceAndCloses) {
  FakeUsbHost host;
  const std::string id = host.add_device({});
  {
    auto connection = open_usb_printer_driver(host, VENDOR, PRODUCT);
    ASSERT_TRUE(connection.has_value());
    PrinterObject printer = new_printer(std::move(*connection));
    EXPECT_EQ(host.open_devices(), 1);
    EXPECT_EQ(host.claimed_interfaces(id), std::vector<std::uint8_t>{0});
  }
  EXPECT_EQ(host.open_devices(), 0);
  EXPECT_TRUE(host.claimed_interfaces(id).empty());
  EXPECT_EQ(host.release_count(id), 1);
}

// --- Sending --------------------------------------------------------------------------------

TEST_F(PrinterTest, SendsOneTransferPerCommandInOrderToTheOutEndpoint) {
  // Commands are only queued until printer_print_cut; then each one becomes one bulk transfer to
  // OUT endpoint 0x01 in queue order. The empty writeln text goes out as an empty transfer, and
  // the cut is the fourth command.
  PrinterObject printer = open_printer();
  ASSERT_TRUE(printer_init(printer));
  ASSERT_TRUE(printer_writeln(printer, ""));
  EXPECT_EQ(host.transfer_count(device), 0u);  // nothing goes out before the sending
  ASSERT_TRUE(printer_print_cut(printer));
  const auto transfers = host.transfers(device);
  ASSERT_EQ(transfers.size(), 4u);
  const std::vector<Bytes> expected = {
      {0x1B, 0x40}, {}, {0x1B, 0x64, 0x01}, {0x1D, 0x56, 0x41, 0x00}};
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(transfers[i].endpoint, 0x01);
    EXPECT_EQ(transfers[i].bytes, expected[i]);
  }
  // A fully sent queue is emptied, so a second print has nothing left to send.
  EXPECT_EQ(printer.queued_count(), 0u);
  ASSERT_TRUE(printer_print(printer));  // an empty queue sends nothing
  EXPECT_EQ(host.transfer_count(device), 4u);
}

TEST_F(PrinterTest, FailingTransferEndsTheSendingAndKeepsTheQueue) {
  const struct {
    TransferError error;
    const char* text;
  } cases[] = {
      {TransferError::NoDevice, "IO error: device disconnected"},
      {TransferError::Pipe, "IO error: endpoint STALL condition"},
      {TransferError::Timeout, "IO error: transfer was cancelled"},
      {TransferError::Cancelled, "IO error: transfer was cancelled"},
      {TransferError::Interrupted, "IO error: transfer was cancelled"},
      {TransferError::Io, "IO error: hardware fault or protocol violation"},
      {TransferError::Overflow, "IO error: hardware fault or protocol violation"},
      {TransferError::Other, "IO error: unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeUsbHost host;
    const std::string id = host.add_device({});
    // The third transfer fails: the first two commands are delivered, and the third attempt counts
    // as a transfer but delivers nothing.
    host.fail_transfer(id, 3, c.error);
    auto connection = open_usb_printer_driver(host, VENDOR, PRODUCT);
    ASSERT_TRUE(connection.has_value());
    PrinterObject printer = new_printer(std::move(*connection));
    // Five one-byte commands, so the delivered bytes show exactly where the sending stopped.
    for (std::uint8_t i = 1; i <= 5; ++i) printer.queue({i});
    auto sent = printer_print(printer);
    ASSERT_FALSE(sent.has_value());
    // Timeout, Cancelled and Interrupted share one text, and so do Io and Overflow.
    EXPECT_EQ(describe_printer_error(sent.error()), c.text);
    EXPECT_EQ(host.delivered(id), (std::vector<Bytes>{{1}, {2}}));
    EXPECT_EQ(host.transfer_count(id), 3u);  // nothing after the failure, nothing retried
    // On failure the whole queue is kept, including the two commands already delivered, so a
    // repeated print would send them again.
    EXPECT_EQ(printer.queued_count(), 5u);
  }
}

}  // namespace
}  // namespace tolmi::receipt
