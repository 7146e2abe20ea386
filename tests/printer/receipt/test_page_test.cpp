// The test page over the in-memory USB host.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_usb_host.hpp"
#include "printer/receipt/local_time.hpp"
#include "printer/receipt/test_page.hpp"

namespace tolmi::receipt {
namespace {

using platform::usb::TransferError;
using testing::Bytes;
using testing::FakeUsbHost;

// The fake device is registered under this vendor and product pair, and NoPrinterWithTheIds passes
// PRODUCT + 1 so that no device matches.
constexpr std::uint16_t VENDOR = 0x0416;
constexpr std::uint16_t PRODUCT = 0x5011;

// Copies characters byte for byte, which fits only where the company name needs no conversion, as
// with plain ASCII.
Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The 25 transfers of the page for a company name (already in printer bytes) and the time
// stamp 2025-03-01 09:05:07.
std::vector<Bytes> expected_page(Bytes company) {
  // Many transfers repeat this same three-byte sequence. The two empty entries are still separate
  // transfers and count toward the 25, and the company name is the fifth.
  const Bytes line_feed = {0x1B, 0x64, 0x01};
  return {{0x1B, 0x40},
          {0x1B, 0x74, 0x33},
          {0x1B, 0x61, 0x01},
          {0x1B, 0x45, 0x01},
          company,
          line_feed,
          {0x1B, 0x45, 0x00},
          {},
          line_feed,
          {0x1D, 0x21, 0x11},
          {0x54, 0x45, 0x53, 0x54, 0x20, 0x50, 0x52, 0x49, 0x4E, 0x54},
          line_feed,
          {0x1D, 0x21, 0x00},
          {},
          line_feed,
          {0x32, 0x30, 0x32, 0x35, 0xAD, 0x30, 0x33, 0xAD, 0x30, 0x31, 0x20, 0x30, 0x39, 0x3A, 0x30,
           0x35, 0x3A, 0x30, 0x37},
          line_feed,
          Bytes(48, 0xAD),
          line_feed,
          {0x50, 0x72, 0x69, 0x6E, 0x74, 0x65, 0x72, 0x20, 0x4F, 0x4B},
          line_feed,
          line_feed,
          line_feed,
          line_feed,
          {0x1D, 0x56, 0x41, 0x00}};
}

// Members initialise in declaration order, so host exists before printer registers the device on
// it. clock captures this so it can check host state at the moment it is read.
class TestPage : public ::testing::Test {
 protected:
  FakeUsbHost host;
  std::string printer = host.add_device({.vendor_id = VENDOR, .product_id = PRODUCT});
  int clock_reads = 0;
  // These checks require the time to be read after the device is opened and before the first
  // transfer.
  LocalTimeSource clock = [this] {
    ++clock_reads;
    EXPECT_EQ(host.open_devices(), 1) << "the time stamp is taken after the open";
    EXPECT_EQ(host.transfer_count(printer), 0u);
    return std::string("2025-03-01 09:05:07");
  };

  std::expected<void, std::string> print(std::string company) {
    return print_test_page(host, VENDOR, PRODUCT, std::move(company), clock);
  }
};

// After success, the device is closed, its interface released and the clock read exactly once.
TEST_F(TestPage, SendsTwentyFiveTransfers) {
  ASSERT_TRUE(print("Example Ltd").has_value());
  const auto transfers = host.delivered(printer);
  ASSERT_EQ(transfers.size(), 25u);
  const auto expected = expected_page(text_bytes("Example Ltd"));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(transfers[i], expected[i]) << "transfer " << i + 1;
  }
  EXPECT_EQ(clock_reads, 1);
  EXPECT_EQ(host.open_devices(), 0);
  EXPECT_TRUE(host.claimed_interfaces(printer).empty());
}

// Hyphens become 0xAD, a two-byte UTF-8 sequence becomes the single byte 0xC8, an empty name gives
// an empty transfer, and a 60-character name is sent whole.
TEST_F(TestPage, CompanyNameInTheBalticTable) {
  const struct {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"", {}},
      {"UAB \"\xC4\x8C"
       "esnakas\"",
       {'U', 'A', 'B', ' ', '"', 0xC8, 'e', 's', 'n', 'a', 'k', 'a', 's', '"'}},
      {"A-B-C", {'A', 0xAD, 'B', 0xAD, 'C'}},
      {"\xD0\x96", {0xD0, 0x96}},  // Cyrillic stays UTF-8: the page never selects Windows-1251
      {std::string(60, 'W'), Bytes(60, 'W')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per case keeps delivered limited to this one page.
    FakeUsbHost host;
    const std::string id = host.add_device({.vendor_id = VENDOR, .product_id = PRODUCT});
    ASSERT_TRUE(print_test_page(host, VENDOR, PRODUCT, c.name,
                                [] { return std::string("2025-03-01 09:05:07"); }));
    EXPECT_EQ(host.delivered(id), expected_page(c.bytes));
  }
}

TEST_F(TestPage, NoPrinterWithTheIds) {
  // When opening fails, no time is read and no device stays open.
  auto result = print_test_page(host, VENDOR, PRODUCT + 1, "x", clock);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to open USB printer: IO error: USB device not found");
  EXPECT_EQ(clock_reads, 0);
  EXPECT_EQ(host.open_devices(), 0);
}

TEST_F(TestPage, OtherOpenFailuresKeepTheirTexts) {
  // A claim failure keeps its own text under the open-failure prefix, and nothing is sent.
  host.fail_claim(printer, "Resource busy");
  auto result = print("x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to open USB printer: IO error: Resource busy");
  EXPECT_EQ(host.transfer_count(printer), 0u);
}

TEST_F(TestPage, TransferFailureIsACutError) {
  // In each case the error carries the Cut error prefix, and its text is chosen by the error kind,
  // not by which transfer failed.
  const struct {
    std::size_t failing;
    TransferError error;
    const char* text;
  } cases[] = {
      {18, TransferError::NoDevice, "Cut error: IO error: device disconnected"},
      {1, TransferError::Pipe, "Cut error: IO error: endpoint STALL condition"},
      {25, TransferError::Timeout, "Cut error: IO error: transfer was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeUsbHost host;
    const std::string id = host.add_device({.vendor_id = VENDOR, .product_id = PRODUCT});
    // The failing transfer number counts from 1. The host records that attempt but delivers only
    // the ones before it, nothing after it is tried, and the device is still released once and
    // closed.
    host.fail_transfer(id, c.failing, c.error);
    auto result = print_test_page(host, VENDOR, PRODUCT, "Example Ltd",
                                  [] { return std::string("2025-03-01 09:05:07"); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
    auto expected = expected_page(text_bytes("Example Ltd"));
    expected.resize(c.failing - 1);
    EXPECT_EQ(host.delivered(id), expected);
    EXPECT_EQ(host.transfer_count(id), c.failing);
    EXPECT_EQ(host.open_devices(), 0);
    EXPECT_EQ(host.release_count(id), 1);
  }
}

TEST(LocalTime, ZeroPaddedLocalDateAndTime) {
  // TZ is saved and later restored, or unset if it was absent, so the change does not reach other
  // tests. tzset follows each change so the new zone takes effect.
  const char* saved = std::getenv("TZ");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(format_local_time(1740873601), "2025-03-02 00:00:01");
  // The same instant under a fixed zone two hours east reads two hours later.
  setenv("TZ", "EET-2", 1);  // two hours east, no daylight saving
  tzset();
  EXPECT_EQ(format_local_time(1740873601), "2025-03-02 02:00:01");
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The current time is checked only for its length, the 19 characters of the zero-padded format.
  EXPECT_EQ(local_time_now().size(), 19u);
}

}  // namespace
}  // namespace tolmi::receipt
