// The discovery commands and the watcher over this computer's USB host. Kept apart from the
// host-parameterised bodies so that code tested over a fake host does not link the system one.
#include "printer/discovery/hotplug_watcher.hpp"
#include "printer/discovery/printer_discovery.hpp"

namespace tolmi::discovery {

std::vector<PrinterInfo> list_usb_printers() {
  return list_usb_printers(platform::usb::system_usb_host());
}

DetectResult detect_printer(std::uint16_t vendor_id, std::uint16_t product_id) {
  return detect_printer(platform::usb::system_usb_host(), vendor_id, product_id);
}

void usb_hotplug_watcher(std::unique_ptr<EventSink> sink) {
  const SteadyMonotonicClock clock;
  usb_hotplug_watcher(std::move(sink), platform::usb::system_usb_host(), clock);
}

}  // namespace tolmi::discovery
