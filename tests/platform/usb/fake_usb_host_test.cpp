// The in-memory host that unit tests of printing and discovery stand on.
#include <gtest/gtest.h>

#include <future>

#include "fake_usb_host.hpp"

namespace tolmi::testing {
namespace {

using platform::usb::DeviceArrived;
using platform::usb::DeviceLeft;
using platform::usb::HotplugStreamEnd;

TEST(FakeUsbHost, ListsInOrderAndOpensWhatItHolds) {
  FakeUsbHost host;
  // add_device returns the id that listing reports as device_id, and listing keeps the order in
  // which devices were added.
  const std::string a = host.add_device({.vendor_id = 1, .product_id = 2, .serial_number = "S"});
  Bytes broken = printer_configuration(2);
  broken[1] = 3;  // not a configuration descriptor
  const std::string b = host.add_device(
      {.vendor_id = 3, .device_class = 7, .configurations = {printer_configuration(1), broken}});
  auto listed = host.list_usb_devices();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].device_id, a);
  EXPECT_EQ((*listed)[0].serial_number, "S");
  EXPECT_EQ((*listed)[1].device_class, 7);

  // Opening takes a listed record, and the handle reports interfaces only from the well-formed
  // configuration sets it kept.
  auto opened = host.open_usb_device((*listed)[1]);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->configuration_descriptors().size(), 1u);  // the malformed set left out
  EXPECT_EQ((*opened)->interface_numbers(), std::vector<std::uint8_t>{0});
  // open_devices counts handles still alive, here the one held in opened.
  EXPECT_EQ(host.open_devices(), 1);

  host.remove_device(b);
  EXPECT_EQ(host.list_usb_devices()->size(), 1u);
  // A record of a removed device no longer opens.
  EXPECT_FALSE(host.open_usb_device((*listed)[1]).has_value());
  // From here on, every listing fails with the given text.
  host.fail_listing("gone");
  EXPECT_EQ(host.list_usb_devices().error(), "gone");
}

TEST(FakeUsbHost, HotplugStreamBlocksUntilEventsArriveAndEnds) {
  FakeUsbHost host;
  auto watch = host.watch_usb_hotplug();
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ(host.hotplug_watches(), 1);
  // next_event blocks on another thread until the push below delivers an event.
  auto first = std::async(std::launch::async, [&] { return (*watch)->next_event(); });
  host.push_hotplug_event(DeviceArrived{.device = {.vendor_id = 9}});
  EXPECT_EQ(std::get<DeviceArrived>(first.get()).device.vendor_id, 9);
  host.push_hotplug_event(DeviceLeft{.device_id = "fake-1"});
  // Ending after a push still delivers the queued event first; after that, every call returns the
  // end marker.
  host.end_hotplug_stream();
  EXPECT_EQ(std::get<DeviceLeft>((*watch)->next_event()).device_id, "fake-1");
  EXPECT_TRUE(std::holds_alternative<HotplugStreamEnd>((*watch)->next_event()));
  EXPECT_TRUE(std::holds_alternative<HotplugStreamEnd>((*watch)->next_event()));
  // Destroying the stream brings the watch count back to zero.
  watch->reset();
  EXPECT_EQ(host.hotplug_watches(), 0);

  // From here on, starting a watch fails with the given text.
  host.fail_hotplug("no monitor");
  EXPECT_EQ(host.watch_usb_hotplug().error(), "no monitor");
}

}  // namespace
}  // namespace tolmi::testing
