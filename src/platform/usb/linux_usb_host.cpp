// The Linux USB host: libudev lists the devices and reads their texts from sysfs without
// opening anything; libusb-1.0 opens a device node, reads its configuration descriptors,
// claims interfaces (detaching the kernel's printer driver while claimed) and runs the bulk
// transfers.
#include <libudev.h>
#include <libusb-1.0/libusb.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/usb/linux_usb_hotplug.hpp"
#include "platform/usb/usb_host.hpp"

namespace tolmi::platform::usb {
namespace {

// Configuration descriptor header: bLength, bDescriptorType, wTotalLength, ...
constexpr std::size_t CONFIG_HEADER_LENGTH = 9;
// bDescriptorType of a configuration descriptor, checked in byte 1 of the header and of each set.
constexpr std::uint8_t CONFIG_DESCRIPTOR_TYPE = 2;
// Time allowed for each GET_DESCRIPTOR control request while opening.
constexpr unsigned CONTROL_TIMEOUT_MS = 1000;

// Formats an errno value as the system's message followed by its number; used for the libudev
// failures in list_usb_devices.
std::string system_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

// libusb's own text for one of its error codes; opening, claiming and context creation report
// failures in this wording.
std::string libusb_text(int code) {
  return libusb_strerror(code);
}

// Reads a sysfs attribute as an unsigned number in `base` after stripping trailing newlines and
// spaces. Absent when the attribute is missing, empty, has any other character, or does not fit
// Int. For example "1a2b\n" in base 16 gives 6699, and "300" read as uint8_t is absent.
template <typename Int>
std::optional<Int> parse_attribute(udev_device* device, const char* name, int base) {
  const char* text = udev_device_get_sysattr_value(device, name);
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value, base);
  // The end check rejects trailing text, so "12x" is absent rather than 12.
  if (ec != std::errc() || end != view.data() + view.size() || view.empty() ||
      value > std::numeric_limits<Int>::max()) {
    return std::nullopt;
  }
  return static_cast<Int>(value);
}

// Only trailing newlines are stripped, so spaces inside or at the end of a product or serial text
// are kept.
std::optional<std::string> text_attribute(udev_device* device, const char* name) {
  const char* text = udev_device_get_sysattr_value(device, name);
  if (text == nullptr) return std::nullopt;
  std::string value(text);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// One deleter for the three libudev handle types, chosen by overload, so each UdevPtr releases its
// handle with the matching unref call.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// True when the set is well formed: at least 9 bytes, bLength at least 9, type 2, and a
// wTotalLength of at least bLength that lies within the bytes read.
bool well_formed_set(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < CONFIG_HEADER_LENGTH) return false;
  const std::size_t length = bytes[0];
  // wTotalLength is little-endian in bytes 2 and 3: 0x20, 0x00 gives 32.
  const std::size_t total = bytes[2] | (std::size_t{bytes[3]} << 8);
  // A total beyond the bytes read would let callers walk past the end of the set.
  return length >= CONFIG_HEADER_LENGTH && bytes[1] == CONFIG_DESCRIPTOR_TYPE && total >= length &&
         total <= bytes.size();
}

// Reads the configuration descriptor set of one index with GET_DESCRIPTOR: the 9-byte
// header first for wTotalLength, then the whole set. Empty when a read fails or the set is
// not well formed.
std::vector<std::uint8_t> read_configuration_set(libusb_device_handle* handle, std::uint8_t index) {
  std::vector<std::uint8_t> header(CONFIG_HEADER_LENGTH);
  // wValue carries the descriptor type in the high byte and the index in the low one, so index 1
  // gives 0x0201.
  const std::uint16_t value = (std::uint16_t{LIBUSB_DT_CONFIG} << 8) | index;
  int got = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    value, 0, header.data(), header.size(), CONTROL_TIMEOUT_MS);
  // A negative error code and a short read both fail this one comparison.
  if (got < static_cast<int>(CONFIG_HEADER_LENGTH)) return {};
  if (header[0] < CONFIG_HEADER_LENGTH || header[1] != CONFIG_DESCRIPTOR_TYPE) return {};
  const std::size_t total = header[2] | (std::size_t{header[3]} << 8);
  if (total < header[0]) return {};
  // The second read asks for exactly wTotalLength bytes; the device may send fewer.
  std::vector<std::uint8_t> set(total);
  got = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, value, 0,
                                set.data(), set.size(), CONTROL_TIMEOUT_MS);
  if (got < 0) return {};
  // Shrinks to what arrived, so the check below compares wTotalLength with the bytes really read.
  set.resize(static_cast<std::size_t>(got));
  if (!well_formed_set(set)) return {};
  // Trims to the wTotalLength of the second read. If the header first said 32 but now says 25, 32
  // bytes arrived and the set is cut to 25.
  set.resize(set[2] | (std::size_t{set[3]} << 8));
  return set;
}

// Maps the status of a finished asynchronous transfer. COMPLETED, which bulk_out never passes
// here, and any value outside the listed ones give Other.
TransferError transfer_error_from_status(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_NO_DEVICE:
      return TransferError::NoDevice;
    case LIBUSB_TRANSFER_STALL:
      return TransferError::Pipe;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return TransferError::Timeout;
    case LIBUSB_TRANSFER_CANCELLED:
      return TransferError::Cancelled;
    case LIBUSB_TRANSFER_OVERFLOW:
      return TransferError::Overflow;
    case LIBUSB_TRANSFER_ERROR:
      return TransferError::Io;
    case LIBUSB_TRANSFER_COMPLETED:
      break;
  }
  return TransferError::Other;
}

// Maps a synchronous libusb return code, here from libusb_submit_transfer. Unlisted codes such as
// LIBUSB_ERROR_NO_MEM give Other, and Cancelled never comes from a code.
TransferError transfer_error_from_code(int code) {
  switch (code) {
    case LIBUSB_ERROR_NO_DEVICE:
      return TransferError::NoDevice;
    case LIBUSB_ERROR_PIPE:
      return TransferError::Pipe;
    case LIBUSB_ERROR_TIMEOUT:
      return TransferError::Timeout;
    case LIBUSB_ERROR_INTERRUPTED:
      return TransferError::Interrupted;
    case LIBUSB_ERROR_IO:
      return TransferError::Io;
    case LIBUSB_ERROR_OVERFLOW:
      return TransferError::Overflow;
    default:
      return TransferError::Other;
  }
}

// Sets the int that bulk_out passes as user_data. That int is also the flag
// libusb_handle_events_completed watches, so bulk_out's event loop stops once this runs.
void LIBUSB_CALL mark_completed(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

// Owns one libusb device handle and the interfaces claimed through it. load must run once before
// the getters, which only read what it stored. The context belongs to the host, which is never
// destroyed.
class LinuxOpenedDevice final : public OpenedDevice {
 public:
  LinuxOpenedDevice(libusb_context* context, libusb_device_handle* handle)
      : context_(context), handle_(handle) {}
  LinuxOpenedDevice(const LinuxOpenedDevice&) = delete;
  LinuxOpenedDevice& operator=(const LinuxOpenedDevice&) = delete;

  // Releasing before closing lets libusb reattach, under auto-detach, the kernel driver it
  // detached at claim time.
  ~LinuxOpenedDevice() override {
    for (std::uint8_t number : claimed_) libusb_release_interface(handle_, number);
    libusb_close(handle_);
  }

  // Reads what the opened device holds: the configuration sets, the active configuration
  // value and the interface numbers that libusb lists for it.
  void load() {
    libusb_device* device = libusb_get_device(handle_);
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) == 0) {
      // A set that failed or was malformed is skipped, so after a gap a set's position in sets_ no
      // longer equals its configuration index.
      for (unsigned index = 0; index < descriptor.bNumConfigurations; ++index) {
        auto set = read_configuration_set(handle_, static_cast<std::uint8_t>(index));
        if (!set.empty()) sets_.push_back(std::move(set));
      }
    }
    int configuration = 0;
    // libusb gives 0 for an unconfigured device. The range check keeps active_ at 0 then, and for
    // any value that does not fit uint8_t.
    if (libusb_get_configuration(handle_, &configuration) == 0 && configuration > 0 &&
        configuration <= 255) {
      active_ = static_cast<std::uint8_t>(configuration);
    }
    libusb_config_descriptor* config = nullptr;
    // Interface numbers come from alternate setting 0 of each interface of the active
    // configuration; an interface with no alternate settings adds nothing.
    if (active_ != 0 && libusb_get_active_config_descriptor(device, &config) == 0) {
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting > 0) {
          interface_numbers_.push_back(interface.altsetting[0].bInterfaceNumber);
        }
      }
      libusb_free_config_descriptor(config);
    }
  }

  // The span views sets_, which load alone fills, so it stays valid as long as this object.
  std::span<const std::vector<std::uint8_t>> configuration_descriptors() const override {
    return sets_;
  }
  std::uint8_t active_configuration() const override { return active_; }
  std::vector<std::uint8_t> interface_numbers() const override { return interface_numbers_; }

  std::expected<void, std::string> claim_interface(std::uint8_t interface_number) override {
    // The kernel's printer driver (usblp) holds class-7 interfaces: detach it while claimed.
    // Not every platform supports detaching; the claim then fails with its own text.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    const int result = libusb_claim_interface(handle_, interface_number);
    if (result != 0) return std::unexpected(libusb_text(result));
    // Recorded only after a successful claim, so the destructor releases just what was claimed.
    claimed_.push_back(interface_number);
    return {};
  }

  // Only a number found in claimed_ is released, and only its first entry is erased; any other
  // number is ignored.
  void release_interface(std::uint8_t interface_number) override {
    for (auto it = claimed_.begin(); it != claimed_.end(); ++it) {
      if (*it == interface_number) {
        libusb_release_interface(handle_, interface_number);
        claimed_.erase(it);
        return;
      }
    }
  }

  // Submits one asynchronous transfer and runs libusb's event handling on the calling thread until
  // the callback sets `completed`. Timeout 0 means no limit, so a device that never takes the data
  // keeps the caller waiting.
  std::expected<void, TransferError> bulk_out(std::uint8_t endpoint,
                                              std::span<const std::uint8_t> bytes) override {
    // libusb takes the length as int: a span of 2^31 bytes is refused as Overflow before anything
    // is allocated.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return std::unexpected(TransferError::Overflow);
    }
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return std::unexpected(TransferError::Other);
    int completed = 0;
    // libusb takes a non-const buffer for every direction; an OUT transfer only reads it.
    libusb_fill_bulk_transfer(transfer, handle_, endpoint, const_cast<unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()), mark_completed, &completed,
                              /*timeout=*/0);
    // Nothing is in flight after a failed submit, so the transfer can be freed at once.
    int result = libusb_submit_transfer(transfer);
    if (result != 0) {
      libusb_free_transfer(transfer);
      return std::unexpected(transfer_error_from_code(result));
    }
    // An interrupted event wait is retried; any other failure cancels the transfer.
    while (completed == 0) {
      result = libusb_handle_events_completed(context_, &completed);
      if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) {
        // The event loop itself failed: cancel and wait for the cancellation to land.
        libusb_cancel_transfer(transfer);
        // Waits for the callback of the cancelled transfer, whose status then maps to Cancelled
        // below. A second failure gives up with completed still 0.
        while (completed == 0) {
          if (libusb_handle_events_completed(context_, &completed) < 0) break;
        }
        break;
      }
    }
    std::expected<void, TransferError> outcome;
    if (completed == 0) {
      // Unreachable in practice: the transfer could not be reaped. Leak it rather than free
      // memory that libusb may still write to.
      return std::unexpected(TransferError::Other);
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
      outcome = std::unexpected(transfer_error_from_status(transfer->status));
    }
    // Freed only once its callback has run, so libusb no longer refers to it.
    libusb_free_transfer(transfer);
    return outcome;
  }

 private:
  libusb_context* context_;
  libusb_device_handle* handle_;
  std::vector<std::vector<std::uint8_t>> sets_;
  std::uint8_t active_ = 0;
  std::vector<std::uint8_t> interface_numbers_;
  std::vector<std::uint8_t> claimed_;
};

// Listing and hot-plug create their own udev contexts on each call. Only the libusb context is
// kept, made on first use under mutex_.
class LinuxUsbHost final : public UsbHost {
 public:
  // Scans sysfs once for whole USB devices (subsystem usb, DEVTYPE usb_device). Each entry is read
  // again by syspath, and a device whose ids cannot be read is left out.
  std::expected<std::vector<DeviceRecord>, std::string> list_usb_devices() override {
    UdevPtr<udev> u(udev_new());
    // errno is reported when set and ENOMEM otherwise, so the text names an error either way.
    if (!u) return std::unexpected(system_error_text(errno != 0 ? errno : ENOMEM));
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(u.get()));
    if (!enumerate) return std::unexpected(system_error_text(errno != 0 ? errno : ENOMEM));
    // Each step runs only after the previous one succeeded; the first negative result, a negated
    // errno, becomes the text.
    int result = udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
    if (result >= 0)
      result = udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device");
    if (result >= 0) result = udev_enumerate_scan_devices(enumerate.get());
    if (result < 0) return std::unexpected(system_error_text(-result));

    std::vector<DeviceRecord> records;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
      UdevPtr<udev_device> device(
          udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
      if (!device) continue;  // gone since the scan
      if (auto record = device_record_from_udev(device.get())) {
        records.push_back(std::move(*record));
      }
    }
    return records;
  }

  std::expected<std::unique_ptr<OpenedDevice>, std::string> open_usb_device(
      const DeviceRecord& record) override {
    // The libusb context is first made here, so listing alone never starts libusb.
    auto context = this->context();
    if (!context) return std::unexpected(context.error());

    libusb_device** list = nullptr;
    // The record is found again in libusb's own list by bus number and device address.
    const ssize_t count = libusb_get_device_list(*context, &list);
    if (count < 0) return std::unexpected(libusb_text(static_cast<int>(count)));
    libusb_device* match = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
      if (libusb_get_bus_number(list[i]) == record.bus_number &&
          libusb_get_device_address(list[i]) == record.device_address) {
        match = list[i];
        break;
      }
    }
    libusb_device_handle* handle = nullptr;
    // Without a match the result stays NO_DEVICE, so a device gone since listing fails with
    // libusb's no-device text.
    int result = LIBUSB_ERROR_NO_DEVICE;
    if (match != nullptr) result = libusb_open(match, &handle);
    libusb_free_device_list(list, 1);  // the open handle keeps its own reference
    if (result != 0) return std::unexpected(libusb_text(result));

    auto opened = std::make_unique<LinuxOpenedDevice>(*context, handle);
    // Runs before the device is handed out. Descriptor reads that fail leave sets out rather than
    // failing the open.
    opened->load();
    return opened;
  }

  std::expected<std::unique_ptr<HotplugWatch>, std::string> watch_usb_hotplug() override {
    return open_udev_hotplug_watch();
  }

 private:
  // The mutex makes concurrent first opens share one context. The context is never exited.
  std::expected<libusb_context*, std::string> context() {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) {
      const int result = libusb_init(&context_);
      if (result != 0) {
        // Reset so that the next call tries libusb_init again instead of using what a failed init
        // left.
        context_ = nullptr;
        return std::unexpected(libusb_text(result));
      }
    }
    return context_;
  }

  std::mutex mutex_;
  libusb_context* context_ = nullptr;
};

}  // namespace

// Checks subsystem and devtype again, since hot-plug passes any udev device. Vendor and product
// are required; class, bus number and address fall back to 0, and missing texts stay absent.
std::optional<DeviceRecord> device_record_from_udev(udev_device* device) {
  const char* subsystem = udev_device_get_subsystem(device);
  const char* devtype = udev_device_get_devtype(device);
  if (subsystem == nullptr || devtype == nullptr || std::strcmp(subsystem, "usb") != 0 ||
      std::strcmp(devtype, "usb_device") != 0) {
    return std::nullopt;
  }
  auto vendor = parse_attribute<std::uint16_t>(device, "idVendor", 16);
  auto product = parse_attribute<std::uint16_t>(device, "idProduct", 16);
  if (!vendor || !product) return std::nullopt;

  DeviceRecord record;
  record.vendor_id = *vendor;
  record.product_id = *product;
  // bDeviceClass is read in base 16: "ff" gives 255.
  record.device_class = parse_attribute<std::uint8_t>(device, "bDeviceClass", 16).value_or(0);
  record.product = text_attribute(device, "product");
  record.manufacturer = text_attribute(device, "manufacturer");
  record.serial_number = text_attribute(device, "serial");
  // The syspath is also what a removal event carries, so DeviceLeft matches this device_id.
  record.device_id = udev_device_get_syspath(device);
  // busnum and devnum are read in base 10: "12" gives 12, not 18.
  record.bus_number = parse_attribute<std::uint8_t>(device, "busnum", 10).value_or(0);
  record.device_address = parse_attribute<std::uint8_t>(device, "devnum", 10).value_or(0);
  return record;
}

// Every call returns the same host, so all opens share its one libusb context.
UsbHost& system_usb_host() {
  // Never destroyed: libusb's event handling may still run on other threads at exit.
  static LinuxUsbHost* host = new LinuxUsbHost;
  return *host;
}

}  // namespace tolmi::platform::usb
