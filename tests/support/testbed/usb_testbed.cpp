/*
 * Plays USB devices for integration tests by feeding umockdev a sysfs description and an ioctl
 * handler per device node. Test-thread methods and `handle_ioctl`, which runs on umockdev's worker
 * thread, share one `State` under its mutex. Control urbs are answered at once from the virtual
 * descriptors, while bulk OUT urbs are recorded, failed or held according to faults scripted ahead
 * of time. A submitted urb is queued in `completed` and handed back on the next reap; a held urb
 * waits in `in_flight` until `unplug` fails it or the client discards it. Removed devices keep
 * their state for the whole process, so their records stay readable.
 */
#include "usb_testbed.hpp"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace tolmi::testing {
namespace {

// Reported to libusb through GET_CAPABILITIES; BULK_CONTINUATION matters because
// `receive_bulk_out` uses that urb flag to tell the first urb of a transfer from the urbs that
// continue it.
constexpr std::uint32_t CAPABILITIES = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// Standard USB request and descriptor type codes, matched against the setup packet in
// `answer_control`.
constexpr std::uint8_t REQUEST_GET_DESCRIPTOR = 6;
constexpr std::uint8_t REQUEST_GET_CONFIGURATION = 8;
constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_CONFIGURATION = 2;
// A control urb's buffer starts with the 8-byte setup packet, and the data stage follows it.
constexpr std::size_t SETUP_LENGTH = 8;

// Setup failures in the testbed end the process rather than letting a test run on a half-built
// emulation.
[[noreturn]] void fail_loudly(const char* what, GError* error) {
  std::fprintf(stderr, "usb testbed: %s: %s\n", what, error != nullptr ? error->message : "");
  std::abort();
}

// Two digits per byte, high nibble first; for example the byte 0x1F gives "1F" with `upper` and
// "1f" without.
std::string hex(std::string_view bytes, bool upper) {
  static constexpr char lower_digits[] = "0123456789abcdef";
  static constexpr char upper_digits[] = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

std::string hex_bytes(const Bytes& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
}

// Zero-pads to `width`; pad(5, 3, false) gives "005" and pad(0x416, 4, true) gives "0416".
std::string pad(unsigned value, int width, bool hexadecimal) {
  char text[16];
  std::snprintf(text, sizeof text, hexadecimal ? "%0*x" : "%0*u", width, value);
  return text;
}

// An urb that the device has accepted: the client's urb struct (resolved, with a reference)
// and the outcome it will be reaped with.
struct Urb {
  // Holds a reference taken at submission, which the reap drops after writing the outcome back
  // into the client's struct.
  UMockdevIoctlData* data = nullptr;
  // Negative errno as the kernel reports it; `receive_bulk_out` briefly uses 1 to mark a held urb
  // before `handle_ioctl` parks it.
  int status = 0;
  int actual_length = 0;
};

}  // namespace

struct DeviceState {
  // The path that tests pass back in; `find` matches on it.
  std::string sysfs_path;  // "/sys/devices/..."
  std::string devnode;     // "/dev/bus/usb/001/NNN"
  VirtualUsbDevice device;
  Bytes device_descriptor;
  UMockdevIoctlBase* handler = nullptr;
  // `removed` hides the device from `find`; `gone` makes its node answer ENODEV. `unplug` and an
  // Unplug fault set `gone` before or without `removed`.
  bool removed = false;
  bool gone = false;

  // One entry per recorded transfer; continuation urbs append to the last entry.
  std::vector<Bytes> transfers;
  std::size_t transfer_count = 0;  // OUT transfers started
  // Keyed by absolute transfer number, so each entry fires once and is erased when its transfer
  // starts.
  std::map<std::size_t, UsbFault> faults;
  std::optional<std::size_t> hold_at;
  std::optional<UsbFault> current_fault;  // of the transfer whose urbs are arriving
  bool current_held = false;
  bool current_recorded = false;

  // Held urbs, waiting for `unplug` or a DISCARDURB.
  std::vector<Urb> in_flight;
  // Urbs ready to be reaped, in the order the client will get them back.
  std::deque<Urb> completed;
  // Zero lets claims succeed; any other value is the errno every claim fails with.
  int claim_errno = 0;
  std::set<std::uint8_t> failed_configuration_reads;
  KernelDriverLog log;
};

struct UsbTestbed::State {
  UMockdevTestbed* testbed = nullptr;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Kept for the whole process: umockdev's worker may still call a detached handler.
  std::vector<std::unique_ptr<DeviceState>> devices;
  // The first device gets address 2, so its node is "/dev/bus/usb/001/002".
  unsigned next_address = 2;

  // Skips removed devices, so scripting calls made after removal do nothing; `out_transfers` and
  // `kernel_driver` scan the list themselves and still find removed devices.
  DeviceState* find(const std::string& path) const {
    for (const auto& device : devices) {
      if (!device->removed && device->sysfs_path == path) return device.get();
    }
    return nullptr;
  }
};

namespace {

// Passed to `handle_ioctl` as the signal's user data, one per device.
struct HandlerContext {
  UsbTestbed::State* state;
  DeviceState* device;
};

// Maps a scripted fault to the urb status libusb will reap; -EIO covers any value outside the
// enum.
int urb_status(UsbFault fault) {
  switch (fault) {
    case UsbFault::Stall:
      return -EPIPE;
    case UsbFault::ProtocolError:
      return -EPROTO;
    case UsbFault::Unplug:
      return -ESHUTDOWN;
  }
  return -EIO;
}

// Answers one control urb from the virtual device's descriptors. The setup packet and the
// data stage share `buffer`.
void answer_control(DeviceState& device, std::uint8_t* buffer, int length, Urb& urb) {
  // Checked first because `buffer` is null when the urb has no bytes at all.
  if (length < static_cast<int>(SETUP_LENGTH)) {
    urb.status = -EINVAL;
    return;
  }
  const std::uint8_t request_type = buffer[0];
  const std::uint8_t request = buffer[1];
  const std::uint16_t value = buffer[2] | (buffer[3] << 8);
  const std::uint16_t wanted = buffer[6] | (buffer[7] << 8);
  std::uint8_t* data = buffer + SETUP_LENGTH;
  // The answer is cut to the smaller of wLength and the space after the setup packet; with wLength
  // 64 in a 72-byte buffer the device descriptor gives 18 bytes and `actual_length` 18.
  const std::size_t room =
      std::min<std::size_t>(wanted, static_cast<std::size_t>(length) - SETUP_LENGTH);

  const Bytes* answer = nullptr;
  Bytes configuration_value;
  // Bit 0x80 of bmRequestType marks a device-to-host request; only those have data to answer.
  if ((request_type & 0x80) == 0) {
    urb.status = 0;  // requests without a data stage are accepted as they are
    return;
  }
  if (request == REQUEST_GET_DESCRIPTOR && (value >> 8) == DESCRIPTOR_DEVICE) {
    answer = &device.device_descriptor;
  } else if (request == REQUEST_GET_DESCRIPTOR && (value >> 8) == DESCRIPTOR_CONFIGURATION) {
    const std::uint8_t index = value & 0xFF;
    // An index past the list, or one marked by `fail_configuration_read`, leaves `answer` null and
    // the request stalls.
    if (index < device.device.configurations.size() &&
        !device.failed_configuration_reads.contains(index)) {
      answer = &device.device.configurations[index];
    }
  } else if (request == REQUEST_GET_CONFIGURATION) {
    configuration_value = {device.device.active_configuration};
    answer = &configuration_value;
  }
  // Any request not answered above stalls with -EPIPE, as a real device refuses an unknown
  // request.
  if (answer == nullptr) {
    urb.status = -EPIPE;
    return;
  }
  const std::size_t count = std::min(room, answer->size());
  std::memcpy(data, answer->data(), count);
  urb.status = 0;
  urb.actual_length = static_cast<int>(count);
}

// One bulk OUT urb. The first urb of a transfer (no BULK_CONTINUATION flag) starts a new
// transfer, which decides whether the transfer is recorded, failed or held.
void receive_bulk_out(UsbTestbed::State& state, DeviceState& device, const usbdevfs_urb& header,
                      const std::uint8_t* bytes, Urb& urb) {
  // Only a first urb advances the count and picks the transfer's fate; continuation urbs inherit
  // it through the `current_*` fields.
  if ((header.flags & USBDEVFS_URB_BULK_CONTINUATION) == 0) {
    ++device.transfer_count;
    device.current_fault.reset();
    device.current_held = false;
    device.current_recorded = false;
    // A fault wins over a hold scripted for the same number; that hold then never fires, because
    // `hold_at` only matches while the count equals it.
    if (auto fault = device.faults.find(device.transfer_count); fault != device.faults.end()) {
      device.current_fault = fault->second;
      device.faults.erase(fault);
    } else if (device.hold_at == device.transfer_count) {
      device.current_held = true;
      device.hold_at.reset();
    } else {
      device.transfers.emplace_back();
      device.current_recorded = true;
    }
  }
  // Every urb of a faulted transfer, continuations included, gets the fault status and records no
  // bytes.
  if (device.current_fault) {
    urb.status = urb_status(*device.current_fault);
    // From here the node answers ENODEV to all but reaps of urbs already completed.
    if (*device.current_fault == UsbFault::Unplug) device.gone = true;
    return;
  }
  if (device.current_held) {
    urb.status = 1;  // marks the urb as held; see handle_ioctl
    // Wakes `wait_for_held_transfer`.
    state.changed.notify_all();
    return;
  }
  // A zero-length first urb still leaves its empty entry from above.
  if (device.current_recorded && header.buffer_length > 0) {
    device.transfers.back().insert(device.transfers.back().end(), bytes,
                                   bytes + header.buffer_length);
  }
  urb.status = 0;
  urb.actual_length = header.buffer_length;
}

gboolean handle_ioctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client,
                      gpointer user_data) {
  auto* context = static_cast<HandlerContext*>(user_data);
  UsbTestbed::State& state = *context->state;
  DeviceState& device = *context->device;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;

  // Held for the whole request, because the test thread reads and scripts the same `DeviceState`.
  std::unique_lock lock(state.mutex);
  const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
  // After an unplug the client may still reap urbs already completed, so it sees their failures
  // before ENODEV.
  if (device.gone && !(reap && !device.completed.empty())) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }

  if (request == USBDEVFS_GET_CAPABILITIES) {
    // Resolves the argument pointer to 4 bytes of client memory; writing into `caps->data` fills
    // the client's variable.
    UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
    if (caps == nullptr) fail_loudly("GET_CAPABILITIES", error);
    const std::uint32_t value = CAPABILITIES;
    std::memcpy(caps->data, &value, sizeof value);
    g_object_unref(caps);
    umockdev_ioctl_client_complete(client, 0, 0);
  } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_DISCONNECT_CLAIM) {
    if (device.claim_errno != 0) {
      umockdev_ioctl_client_complete(client, -1, device.claim_errno);
    } else {
      // DISCONNECT_CLAIM detaches the bound driver and claims in one step; when no driver is bound
      // it only claims.
      if (request == USBDEVFS_DISCONNECT_CLAIM && device.log.driver_bound) {
        device.log.driver_bound = false;
        ++device.log.driver_detaches;
      }
      ++device.log.claims;
      umockdev_ioctl_client_complete(client, 0, 0);
    }
  } else if (request == USBDEVFS_RELEASEINTERFACE) {
    // Release only counts; it leaves `driver_bound` as it is.
    ++device.log.releases;
    umockdev_ioctl_client_complete(client, 0, 0);
  } else if (request == USBDEVFS_GETDRIVER) {
    UMockdevIoctlData* driver =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &error);
    if (driver == nullptr) fail_loudly("GETDRIVER", error);
    // Reports "usblp" while the driver is bound; ENODATA tells the client that no driver holds the
    // interface.
    if (device.log.driver_bound) {
      auto* info = reinterpret_cast<usbdevfs_getdriver*>(driver->data);
      std::snprintf(info->driver, sizeof info->driver, "usblp");
      umockdev_ioctl_client_complete(client, 0, 0);
    } else {
      umockdev_ioctl_client_complete(client, -1, ENODATA);
    }
    g_object_unref(driver);
  } else if (request == USBDEVFS_IOCTL) {
    UMockdevIoctlData* command =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &error);
    if (command == nullptr) fail_loudly("IOCTL", error);
    // USBDEVFS_IOCTL wraps an inner request; only its code is read, and the reference is dropped
    // before the code is acted on.
    const auto code =
        static_cast<unsigned long>(reinterpret_cast<usbdevfs_ioctl*>(command->data)->ioctl_code);
    g_object_unref(command);
    // Detaching fails with ENODATA when nothing is bound; attaching when already bound succeeds
    // without counting.
    if (code == USBDEVFS_DISCONNECT) {
      if (device.log.driver_bound) {
        device.log.driver_bound = false;
        ++device.log.driver_detaches;
        umockdev_ioctl_client_complete(client, 0, 0);
      } else {
        umockdev_ioctl_client_complete(client, -1, ENODATA);
      }
    } else if (code == USBDEVFS_CONNECT) {
      if (!device.log.driver_bound) {
        device.log.driver_bound = true;
        ++device.log.driver_attaches;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
    } else {
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
  } else if (request == USBDEVFS_SUBMITURB) {
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb_data == nullptr) fail_loudly("SUBMITURB", error);
    // A copy, so the header can be read after the buffer reference is dropped.
    const usbdevfs_urb header = *reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    UMockdevIoctlData* buffer = nullptr;
    if (header.buffer_length > 0) {
      // Resolves the buffer pointer held inside the client's urb struct, so `bytes` are the
      // client's data and control answers written there reach it.
      buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                           static_cast<gsize>(header.buffer_length), &error);
      if (buffer == nullptr) fail_loudly("SUBMITURB buffer", error);
    }
    // `urb_data` is kept unreferenced-off here; the reference travels with the urb until it is
    // reaped.
    Urb urb{.data = urb_data};
    std::uint8_t* bytes = buffer != nullptr ? buffer->data : nullptr;
    if (header.type == USBDEVFS_URB_TYPE_CONTROL) {
      answer_control(device, bytes, header.buffer_length, urb);
    } else if (header.type == USBDEVFS_URB_TYPE_BULK && (header.endpoint & 0x80) == 0) {
      receive_bulk_out(state, device, header, bytes, urb);
    } else {
      // Bulk IN and interrupt urbs stall at once.
      urb.status = -EPIPE;  // the virtual device answers no IN or interrupt endpoint
    }
    if (buffer != nullptr) g_object_unref(buffer);
    // The sentinel is cleared so a discard or unplug can set the real status later.
    if (urb.status == 1) {
      urb.status = 0;
      device.in_flight.push_back(urb);
    } else {
      device.completed.push_back(urb);
    }
    // Submission always succeeds; the outcome reaches the client only through the reap.
    umockdev_ioctl_client_complete(client, 0, 0);
  } else if (reap) {
    // Both reap requests behave as non-blocking: EAGAIN when nothing is ready, ENODEV once the
    // device is gone.
    if (device.completed.empty()) {
      umockdev_ioctl_client_complete(client, -1, device.gone ? ENODEV : EAGAIN);
    } else {
      Urb urb = device.completed.front();
      device.completed.pop_front();
      auto* header = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
      // Status and length go into the client's own urb struct before its address is returned.
      header->status = urb.status;
      header->actual_length = urb.actual_length;
      UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
      if (slot == nullptr) fail_loudly("REAPURB", error);
      // Stores the client-side address of the urb in the pointer slot the reap argument names, as
      // the kernel returns the reaped urb.
      umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
      g_object_unref(slot);
      g_object_unref(urb.data);
      umockdev_ioctl_client_complete(client, 0, 0);
    }
  } else if (request == USBDEVFS_DISCARDURB) {
    std::uintptr_t address = 0;
    // The argument is the client's urb address itself, compared with each held urb's
    // `client_addr`.
    std::memcpy(&address, arg->data, sizeof address);
    auto it = std::find_if(device.in_flight.begin(), device.in_flight.end(),
                           [&](const Urb& urb) { return urb.data->client_addr == address; });
    // Only held urbs can be discarded, since every other urb completes at submission; anything
    // else gets EINVAL.
    if (it == device.in_flight.end()) {
      umockdev_ioctl_client_complete(client, -1, EINVAL);
    } else {
      Urb urb = *it;
      device.in_flight.erase(it);
      // The discarded urb is reaped later with -ENOENT.
      urb.status = -ENOENT;
      device.completed.push_back(urb);
      umockdev_ioctl_client_complete(client, 0, 0);
    }
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
  // TRUE tells umockdev the request was answered here, including the error replies.
  return TRUE;
}

}  // namespace

// Aborts at construction, so every test that reaches `instance()` outside umockdev-wrapper fails
// at once.
UsbTestbed::UsbTestbed() : state_(std::make_unique<State>()) {
  state_->testbed = umockdev_testbed_new();
  if (!umockdev_in_mock_environment()) {
    std::fprintf(stderr,
                 "usb testbed: not running under umockdev; run the test with "
                 "umockdev-wrapper\n");
    std::abort();
  }
}

UsbTestbed& UsbTestbed::instance() {
  // Heap-allocated and never deleted, so the testbed and every handler outlive static destruction.
  static UsbTestbed* testbed = new UsbTestbed;
  return *testbed;
}

std::string UsbTestbed::add_device(const VirtualUsbDevice& device) {
  // Held across the umockdev calls below, so addresses and list order match the order devices were
  // added.
  std::lock_guard lock(state_->mutex);
  const unsigned address = state_->next_address++;
  auto entry = std::make_unique<DeviceState>();
  entry->device = device;
  entry->device_descriptor =
      device_descriptor(device.vendor_id, device.product_id, device.device_class,
                        static_cast<std::uint8_t>(device.configurations.size()));
  // With address 2 this gives "1-2", the sysfs path ".../usb1/1-2" and the node
  // "/dev/bus/usb/001/002".
  const std::string name = "1-" + std::to_string(address);
  const std::string path = "/devices/pci0000:00/0000:00:14.0/usb1/" + name;
  entry->sysfs_path = "/sys" + path;
  entry->devnode = "/dev/bus/usb/001/" + pad(address, 3, false);

  // The kernel's copy of the descriptors, which libusb caches: the device descriptor and
  // every configuration set. A set that is not well formed is replaced by a bare header
  // (the kernel keeps only what it could parse); GET_DESCRIPTOR still answers the set as given.
  Bytes cached = entry->device_descriptor;
  for (const Bytes& set : device.configurations) {
    if (well_formed_configuration(set)) {
      // Only the first wTotalLength bytes are kept; a 32-byte set declaring 25 contributes 25.
      const std::size_t total = set[2] | (std::size_t{set[3]} << 8);
      cached.insert(cached.end(), set.begin(), set.begin() + static_cast<std::ptrdiff_t>(total));
    } else {
      // The bare header keeps the set's configuration value when the set has one, and 0 otherwise.
      const std::uint8_t value = set.size() > 5 ? set[5] : 0;
      cached.insert(cached.end(), {9, 2, 9, 0, 0, value, 0, 0xC0, 50});
    }
  }
  const std::string cached_text(cached.begin(), cached.end());

  // Builds an "H:" line whose value, with its trailing newline, is hex-encoded; `hex` gets a
  // std::string here, converted to the view.
  auto attribute = [](const std::string& name, const std::string& value) {
    return "H: " + name + "=" + hex(value + "\n", false) + "\n";
  };
  std::string description = "P: " + path + "\n";
  // The node's contents are the same cached descriptor block as the `descriptors` attribute.
  description += "N: bus/usb/001/" + pad(address, 3, false) + "=" + hex_bytes(cached) + "\n";
  description += "E: DEVNAME=" + entry->devnode + "\n";
  description += "E: DEVTYPE=usb_device\n";
  description += "E: DRIVER=usb\n";
  description += "E: SUBSYSTEM=usb\n";
  description += "E: BUSNUM=001\n";
  description += "E: DEVNUM=" + pad(address, 3, false) + "\n";
  description += "A: dev=189:" + std::to_string(address - 1) + "\n";
  description += attribute("idVendor", pad(device.vendor_id, 4, true));
  description += attribute("idProduct", pad(device.product_id, 4, true));
  description += attribute("bDeviceClass", pad(device.device_class, 2, true));
  if (device.product) description += attribute("product", *device.product);
  if (device.manufacturer) description += attribute("manufacturer", *device.manufacturer);
  if (device.serial_number) description += attribute("serial", *device.serial_number);
  description += attribute("busnum", "1");
  description += attribute("devnum", std::to_string(address));
  description += attribute("speed", "480");
  description += attribute("bNumConfigurations", std::to_string(device.configurations.size()));
  // A zero active configuration gives an attribute that holds only a newline.
  description +=
      "H: bConfigurationValue=" +
      hex(device.active_configuration != 0 ? std::to_string(device.active_configuration) + "\n"
                                           : std::string("\n"),
          false) +
      "\n";
  description += "H: descriptors=" + hex_bytes(cached) + "\n";

  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(state_->testbed, description.c_str(), &error)) {
    fail_loudly("add_from_string", error);
  }
  entry->handler = umockdev_ioctl_base_new();
  // Never freed; it stays valid because entries are kept for the whole process.
  auto* context = new HandlerContext{state_.get(), entry.get()};  // lives as long as the entry
  g_signal_connect(entry->handler, "handle-ioctl", G_CALLBACK(handle_ioctl), context);
  // Attached before the entry is stored, and still under the lock, so the first ioctl on the node
  // blocks until the entry is in the list.
  if (!umockdev_testbed_attach_ioctl(state_->testbed, entry->devnode.c_str(), entry->handler,
                                     &error)) {
    fail_loudly("attach_ioctl", error);
  }
  const std::string result = entry->sysfs_path;
  state_->devices.push_back(std::move(entry));
  return result;
}

// A second call for the same path returns early, because `find` skips removed devices.
void UsbTestbed::remove_device(const std::string& sysfs_path) {
  std::unique_lock lock(state_->mutex);
  DeviceState* device = state_->find(sysfs_path);
  if (device == nullptr) return;
  device->removed = true;
  device->gone = true;
  lock.unlock();
  // Without the lock: umockdev's worker may be waiting for it inside the handler. The ioctl
  // handler stays attached, so that a client still holding the node reaps its failed urbs
  // and then sees ENODEV, as after a real unplug.
  umockdev_testbed_uevent(state_->testbed, device->sysfs_path.c_str(), "remove");
  umockdev_testbed_remove_device(state_->testbed, device->sysfs_path.c_str());
}

void UsbTestbed::remove_all_devices() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& device : state_->devices) {
      if (!device->removed) paths.push_back(device->sysfs_path);
    }
  }
  // Each path goes through `remove_device` after the lock is dropped, because that method takes
  // the lock and must release it before calling umockdev.
  for (const std::string& path : paths) remove_device(path);
}

std::vector<Bytes> UsbTestbed::out_transfers(const std::string& sysfs_path) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& device : state_->devices) {
    if (device->sysfs_path == sysfs_path) return device->transfers;
  }
  return {};
}

void UsbTestbed::fail_out_transfer(const std::string& sysfs_path, std::size_t number,
                                   UsbFault fault) {
  std::lock_guard lock(state_->mutex);
  if (DeviceState* device = state_->find(sysfs_path)) {
    // Counted from transfers started so far; with `transfer_count` 4 and `number` 1 the fault hits
    // transfer 5. The same target number scripted twice keeps the last fault.
    device->faults[device->transfer_count + number] = fault;
  }
}

void UsbTestbed::hold_out_transfer(const std::string& sysfs_path, std::size_t number) {
  std::lock_guard lock(state_->mutex);
  if (DeviceState* device = state_->find(sysfs_path)) {
    // One hold at a time: a later call replaces the earlier target.
    device->hold_at = device->transfer_count + number;
  }
}

bool UsbTestbed::wait_for_held_transfer(const std::string& sysfs_path,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True as soon as any urb of the device is held; false on timeout, or once the device is
  // removed, since `find` then no longer sees it.
  return state_->changed.wait_for(lock, timeout, [&] {
    DeviceState* device = state_->find(sysfs_path);
    return device != nullptr && !device->in_flight.empty();
  });
}

void UsbTestbed::unplug(const std::string& sysfs_path) {
  {
    std::lock_guard lock(state_->mutex);
    DeviceState* device = state_->find(sysfs_path);
    if (device == nullptr) return;
    device->gone = true;
    // Held urbs become reapable with -ESHUTDOWN, so a client blocked on them wakes to a failure.
    for (Urb& urb : device->in_flight) {
      urb.status = -ESHUTDOWN;
      urb.actual_length = 0;
      device->completed.push_back(urb);
    }
    device->in_flight.clear();
  }
  remove_device(sysfs_path);
}

void UsbTestbed::fail_claim(const std::string& sysfs_path, int error_number) {
  std::lock_guard lock(state_->mutex);
  // Error number 0 makes claims succeed again.
  if (DeviceState* device = state_->find(sysfs_path)) device->claim_errno = error_number;
}

void UsbTestbed::fail_configuration_read(const std::string& sysfs_path, std::uint8_t index) {
  std::lock_guard lock(state_->mutex);
  if (DeviceState* device = state_->find(sysfs_path)) {
    device->failed_configuration_reads.insert(index);
  }
}

// Scans removed devices too, so the log can be checked after removal; an unknown path gives a
// default log.
KernelDriverLog UsbTestbed::kernel_driver(const std::string& sysfs_path) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& device : state_->devices) {
    if (device->sysfs_path == sysfs_path) return device->log;
  }
  return {};
}

}  // namespace tolmi::testing
