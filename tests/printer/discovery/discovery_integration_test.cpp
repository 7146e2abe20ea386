// Discovery and the hot-plug watcher on the real Linux USB host (libudev, libusb) against
// virtual devices under umockdev.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "platform/usb/usb_host.hpp"
#include "printer/discovery/hotplug_watcher.hpp"
#include "printer/discovery/printer_discovery.hpp"
#include "usb_testbed.hpp"

namespace tolmi::discovery {
namespace {

using platform::usb::system_usb_host;
using testing::Bytes;
using testing::InterfaceSpec;
using testing::UsbTestbed;
using testing::VirtualUsbDevice;

const InterfaceSpec KEYBOARD{
    .interface_class = 3, .interface_subclass = 1, .interface_protocol = 1};

Bytes configuration(std::uint8_t value, std::vector<InterfaceSpec> interfaces) {
  return testing::configuration_descriptor(value, interfaces);
}

VirtualUsbDevice device(std::uint16_t vendor_id, std::uint16_t product_id,
                        std::uint8_t device_class, std::vector<Bytes> configurations,
                        std::optional<std::string> product = "Device") {
  return {.vendor_id = vendor_id,
          .product_id = product_id,
          .device_class = device_class,
          .product = std::move(product),
          .manufacturer = "Maker",
          .configurations = std::move(configurations)};
}

class DiscoveryIntegration : public ::testing::Test {
 protected:
  UsbTestbed& testbed = UsbTestbed::instance();
  void TearDown() override { testbed.remove_all_devices(); }

  // The device ids of the listing, in the host's order.
  static std::vector<std::string> listing_order() {
    std::vector<std::string> ids;
    auto records = system_usb_host().list_usb_devices();
    EXPECT_TRUE(records.has_value()) << records.error();
    if (records) {
      for (const auto& record : *records) ids.push_back(record.device_id);
    }
    return ids;
  }

  // Makes the device's node disappear, so that opening the device fails while it is still
  // listed. Gives the device's record.
  static std::optional<platform::usb::DeviceRecord> remove_device_node(
      const std::string& sysfs_path) {
    const char* root = std::getenv("UMOCKDEV_DIR");
    EXPECT_NE(root, nullptr);
    auto records = system_usb_host().list_usb_devices();
    if (root == nullptr || !records) return std::nullopt;
    for (const auto& record : *records) {
      if (record.device_id != sysfs_path) continue;
      char node[32];
      std::snprintf(node, sizeof node, "dev/bus/usb/%03u/%03u", record.bus_number,
                    record.device_address);
      EXPECT_TRUE(std::filesystem::remove(std::filesystem::path(root) / node)) << node;
      return record;
    }
    return std::nullopt;
  }
};

TEST_F(DiscoveryIntegration, ListsPrintersByClassAndInterfacesAsJson) {
  // Each printer by its JSON object; every other device must stay out of the list.
  std::map<std::string, std::string> printers;
  // Class 7 is listed whatever its interfaces: it is not opened to look.
  printers[testbed.add_device(
      device(0x0001, 0x0001, 7, {configuration(1, {KEYBOARD})}, "Class seven"))] =
      R"({"vendorId":1,"productId":1,"productName":"Class seven","manufacturer":"Maker",)"
      R"("serialNumber":null})";
  // A printer interface only in an alternate setting.
  printers[testbed.add_device(device(0x0002, 0x0002, 0,
                                     {configuration(1, {KEYBOARD, {.alternate_setting = 1}})},
                                     "Alternate setting"))] =
      R"({"vendorId":2,"productId":2,"productName":"Alternate setting","manufacturer":"Maker",)"
      R"("serialNumber":null})";
  // A printer interface only in the configuration that is not active; no product text.
  printers[testbed.add_device(device(
      0x0003, 0x0003, 0, {configuration(1, {KEYBOARD}), testing::printer_configuration(2)},
      std::nullopt))] = R"({"vendorId":3,"productId":3,"productName":null,"manufacturer":"Maker",)"
                        R"("serialNumber":null})";
  // A printer interface descriptor of 7 bytes does not count.
  testbed.add_device(device(0x0004, 0x0004, 0,
                            {Bytes{9, 2, 16, 0, 1, 1, 0, 0xC0, 50, 7, 4, 0, 0, 0, 7, 1}},
                            "Short interface"));
  // Composite and vendor-specific classes are never printers.
  testbed.add_device(device(0x0005, 0x0005, 0xEF, {testing::printer_configuration()}, "Composite"));
  testbed.add_device(device(0x0006, 0x0006, 0xFF, {testing::printer_configuration()}, "Vendor"));
  testbed.add_device(device(0x0007, 0x0007, 0, {configuration(1, {KEYBOARD})}, "Keyboard"));

  std::string expected = "[";
  for (const std::string& id : listing_order()) {
    if (!printers.contains(id)) continue;
    if (expected.size() > 1) expected += ",";
    expected += printers[id];
  }
  expected += "]";
  EXPECT_EQ(write_printer_list(list_usb_printers(system_usb_host())), expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '{'), 3);
}

TEST_F(DiscoveryIntegration, UnopenableDeviceIsLeftOutAndTheRestListed) {
  const std::string locked =
      testbed.add_device(device(0x0416, 0x0001, 0, {testing::printer_configuration()}, "Locked"));
  testbed.add_device(device(0x0416, 0x0002, 0, {testing::printer_configuration()}, "Open"));
  const auto locked_record = remove_device_node(locked);
  ASSERT_TRUE(locked_record.has_value());
  ASSERT_FALSE(system_usb_host().open_usb_device(*locked_record).has_value());

  const std::vector<PrinterInfo> printers = list_usb_printers(system_usb_host());
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0].product_name, "Open");
}

TEST_F(DiscoveryIntegration, TwoIdenticalPrintersListedAndTheFirstDetected) {
  const std::string unnamed = testbed.add_device(
      device(0x0416, 0x5011, 7, {testing::printer_configuration()}, std::nullopt));
  testbed.add_device(device(0x0416, 0x5011, 7, {testing::printer_configuration()}, "Named"));
  testbed.add_device(device(0x046D, 0xC31C, 0, {configuration(1, {KEYBOARD})}, "USB Keyboard"));
  const std::vector<std::string> order = listing_order();
  const bool unnamed_first = std::find(order.begin(), order.end(), unnamed) == order.begin();

  const std::vector<PrinterInfo> printers = list_usb_printers(system_usb_host());
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[unnamed_first ? 0 : 1].product_name, std::nullopt);
  EXPECT_EQ(printers[unnamed_first ? 1 : 0].product_name, "Named");

  EXPECT_EQ(write_detect_result(detect_printer(system_usb_host(), 0x0416, 0x5011)),
            unnamed_first ? R"({"found":true,"product_name":null})"
                          : R"({"found":true,"product_name":"Named"})");
  EXPECT_EQ(write_detect_result(detect_printer(system_usb_host(), 0x046D, 0xC31C)),
            R"({"found":true,"product_name":"USB Keyboard"})");
  EXPECT_EQ(write_detect_result(detect_printer(system_usb_host(), 0x0416, 0x5012)),
            R"({"found":false,"product_name":null})");
}

// The system host, whose hot-plug watch the test can end: after `stop`, the next event the
// real watch gives ends the stream instead. Records what the real watch gave, and tells when
// the watch is registered.
class StoppableHost final : public platform::usb::UsbHost {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    bool registered = false;
    std::vector<platform::usb::HotplugEvent> events;
    std::atomic<bool> stop = false;
  };

  std::expected<std::vector<platform::usb::DeviceRecord>, std::string> list_usb_devices() override {
    return system_usb_host().list_usb_devices();
  }
  std::expected<std::unique_ptr<platform::usb::OpenedDevice>, std::string> open_usb_device(
      const platform::usb::DeviceRecord& device) override {
    return system_usb_host().open_usb_device(device);
  }
  std::expected<std::unique_ptr<platform::usb::HotplugWatch>, std::string> watch_usb_hotplug()
      override {
    auto watch = system_usb_host().watch_usb_hotplug();
    if (!watch) return std::unexpected(watch.error());
    std::lock_guard lock(log->mutex);
    log->registered = true;
    log->changed.notify_all();
    return std::make_unique<Watch>(std::move(*watch), log);
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();

 private:
  class Watch final : public platform::usb::HotplugWatch {
   public:
    Watch(std::unique_ptr<platform::usb::HotplugWatch> inner, std::shared_ptr<Log> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    platform::usb::HotplugEvent next_event() override { return record(inner_->next_event()); }
    std::optional<platform::usb::HotplugEvent> next_event_within(
        std::chrono::nanoseconds timeout) override {
      std::optional<platform::usb::HotplugEvent> event = inner_->next_event_within(timeout);
      if (!event) return std::nullopt;
      return record(*std::move(event));
    }

   private:
    platform::usb::HotplugEvent record(platform::usb::HotplugEvent event) {
      if (log_->stop) return platform::usb::HotplugStreamEnd{};
      std::lock_guard lock(log_->mutex);
      log_->events.push_back(event);
      return event;
    }
    std::unique_ptr<platform::usb::HotplugWatch> inner_;
    std::shared_ptr<Log> log_;
  };
};

// A sink that, like the page, lists the printers each time it hears "usb-change".
class ListingSink final : public EventSink {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MonotonicInstant> emit_times;
    std::vector<std::vector<std::string>> listings;  // the product names at each emit
    bool released = false;
  };
  explicit ListingSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~ListingSink() override {
    std::lock_guard lock(log_->mutex);
    log_->released = true;
    log_->changed.notify_all();
  }
  bool check_event_name(std::string_view) override { return true; }
  std::expected<void, std::string> emit_event(std::string_view) override {
    const MonotonicInstant now = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    for (const PrinterInfo& printer : list_usb_printers(system_usb_host())) {
      names.push_back(printer.product_name.value_or("?"));
    }
    std::sort(names.begin(), names.end());
    std::lock_guard lock(log_->mutex);
    log_->emit_times.push_back(now);
    log_->listings.push_back(std::move(names));
    log_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Log> log_;
};

// Real arrivals and removals on the real clock. Two printers plugged in 100 ms apart (a hub
// with a printer behind it does the same) give the leading emit for the first and a trailing
// one half a second later, whose listing sees both; pulling them out again likewise ends with
// a listing that sees none.
TEST_F(DiscoveryIntegration, RealArrivalsAndRemovalsEndWithAListingThatSeesThemAll) {
  auto sink_log = std::make_shared<ListingSink::Log>();
  StoppableHost host;
  const SteadyMonotonicClock clock;
  std::thread watcher(
      [&] { usb_hotplug_watcher(std::make_unique<ListingSink>(sink_log), host, clock); });
  const auto timeout = std::chrono::seconds(20);
  {
    std::unique_lock lock(host.log->mutex);
    ASSERT_TRUE(host.log->changed.wait_for(lock, timeout, [&] { return host.log->registered; }));
  }
  const auto wait_for_emits = [&](std::size_t count) {
    std::unique_lock lock(sink_log->mutex);
    return sink_log->changed.wait_for(lock, timeout,
                                      [&] { return sink_log->emit_times.size() >= count; });
  };

  const std::string first =
      testbed.add_device(device(0x0416, 0x5011, 7, {testing::printer_configuration()}, "First"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string second =
      testbed.add_device(device(0x0416, 0x5012, 7, {testing::printer_configuration()}, "Second"));
  ASSERT_TRUE(wait_for_emits(2));
  // Past the interval of the trailing emit, so that the first removal is a leading emit.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  testbed.remove_device(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  testbed.remove_device(second);
  ASSERT_TRUE(wait_for_emits(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // no emit is still to come

  // One more event ends the stream, and the watcher releases its watch and its sink.
  host.log->stop = true;
  testbed.add_device(device(0x046D, 0xC31C, 0, {configuration(1, {KEYBOARD})}));
  {
    std::unique_lock lock(sink_log->mutex);
    ASSERT_TRUE(sink_log->changed.wait_for(lock, timeout, [&] { return sink_log->released; }));
  }
  watcher.join();

  ASSERT_EQ(sink_log->emit_times.size(), 4u);
  EXPECT_EQ(sink_log->listings[1], (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(sink_log->listings[3], std::vector<std::string>{});
  for (std::size_t i = 1; i < sink_log->emit_times.size(); ++i) {
    EXPECT_GE(sink_log->emit_times[i] - sink_log->emit_times[i - 1], USB_CHANGE_MIN_INTERVAL)
        << "emit " << i;
  }

  std::lock_guard lock(host.log->mutex);
  ASSERT_EQ(host.log->events.size(), 4u);
  const auto arrived = [&](std::size_t i) {
    return std::get_if<platform::usb::DeviceArrived>(&host.log->events[i]);
  };
  const auto left = [&](std::size_t i) {
    return std::get_if<platform::usb::DeviceLeft>(&host.log->events[i]);
  };
  ASSERT_NE(arrived(0), nullptr);
  EXPECT_EQ(arrived(0)->device.device_id, first);
  EXPECT_EQ(arrived(0)->device.vendor_id, 0x0416);
  EXPECT_EQ(arrived(0)->device.device_class, 7);
  ASSERT_NE(arrived(1), nullptr);
  EXPECT_EQ(arrived(1)->device.product_id, 0x5012);
  ASSERT_NE(left(2), nullptr);
  EXPECT_EQ(left(2)->device_id, first);
  ASSERT_NE(left(3), nullptr);
  EXPECT_EQ(left(3)->device_id, second);
}

}  // namespace
}  // namespace tolmi::discovery
