/*
 * Creates fake USB devices in a umockdev testbed and plays the usbfs side of the kernel for them.
 * plug turns a UsbDeviceSpec into udev records for a device and its single interface, adds them,
 * and attaches an ioctl handler to the device node. That handler answers the program's usbfs
 * ioctls on umockdev's thread and records bulk OUT data per device. Completed urbs wait in a queue
 * until the program reaps them; bulk IN urbs wait until they are discarded. unplug sends remove
 * events, detaches the handler and releases what it still holds, while transfers and
 * clear_transfers read and reset the recorded data under the shared mutex.
 */
#include "virtual_usb.hpp"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cstddef>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace tolmi::apptest {
namespace {

// Upper-case hex, two digits per byte: the bytes 0x1F 0x0A give "1F0A".
std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Low byte first: 0x1234 gives the bytes 0x34 then 0x12. Bits above the sixteenth are lost in the
// char conversion.
std::string le16(unsigned v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// Only the low byte is printed, in lower case: 7 gives "07" and 0x1FF gives "ff".
std::string two_hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
  return buf;
}

// The device descriptor followed by its one configuration: the bytes of sysfs "descriptors"
// and of the usbfs node.
std::string descriptors(const UsbDeviceSpec& s) {
  // Interface class 7 selects the two-endpoint layout; any other class gets the one-endpoint
  // layout, matching bNumEndpoints in plug.
  const bool printer = s.interface_class == 7;
  std::string endpoints =
      printer ? std::string("\x07\x05\x01\x02\x40\x00\x00\x07\x05\x82\x02\x40\x00\x00", 14)
              : std::string("\x07\x05\x81\x03\x08\x00\x0a", 7);
  std::string interface = std::string("\x09\x04\x00\x00", 4) + static_cast<char>(printer ? 2 : 1) +
                          static_cast<char>(s.interface_class) +
                          std::string(printer ? "\x01\x02" : "\x01\x01", 2) + '\0';
  // The configuration's total length counts the configuration, interface and endpoint bytes: 9 + 9
  // + 14 = 32 with the printer layout, 9 + 9 + 7 = 25 otherwise.
  std::string config = std::string("\x09\x02", 2) + le16(9 + 9 + endpoints.size()) +
                       std::string("\x01\x01\x00\x80\x32", 5);
  // The string indices written here are 1, 2 and 3 for manufacturer, product and serial when each
  // is present, otherwise 0; string_answer serves exactly these indices.
  std::string device = std::string("\x12\x01\x00\x02", 4) + static_cast<char>(s.device_class) +
                       std::string("\x00\x00\x40", 3) + le16(s.vendor_id) + le16(s.product_id) +
                       std::string("\x00\x01", 2) + static_cast<char>(s.manufacturer ? 1 : 0) +
                       static_cast<char>(s.product ? 2 : 0) + static_cast<char>(s.serial ? 3 : 0) +
                       '\x01';
  // The same bytes feed both the device node's contents and the sysfs descriptors attribute in
  // plug.
  return device + config + interface + endpoints;
}

std::string attribute(const std::string& name, const std::string& value) {
  // The value gets a trailing newline before hex encoding: attribute("busnum", "1") gives "H:
  // busnum=310A\n".
  return "H: " + name + "=" + hex_of(value + "\n") + "\n";
}

// A string descriptor in UTF-16LE (the texts here are ASCII).
std::string string_descriptor(const std::string& text) {
  std::string out;
  // The length byte is 2 plus two per character, so "Printer" gives 16; each ASCII character is
  // followed by a zero byte.
  out += static_cast<char>(2 + 2 * text.size());
  out += '\x03';
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

struct VirtualUsb::Impl {
  // One plugged device: its spec, its sysfs interface path and node, and the urbs its ioctl
  // handler is holding. It sits behind a unique_ptr in the map, so the address given to the
  // handler stays fixed while other devices come and go.
  struct Device {
    UsbDeviceSpec spec;
    std::string interface_path;
    std::string node;  // /dev/bus/usb/001/NNN
    UMockdevIoctlBase* handler = nullptr;
    // Gives the static ioctl handler access to the shared mutex.
    Impl* owner = nullptr;
    // Each entry is one bulk OUT transfer, with continuation urbs already joined to it.
    std::vector<std::string> transfers;
    // Both queues hold the reference taken when handle_submit resolved the urb; it is released on
    // reap or unplug.
    std::deque<UMockdevIoctlData*> reapable;  // completed urbs, waiting to be reaped
    std::vector<UMockdevIoctlData*> pending;  // IN urbs, never completed
  };

  UMockdevTestbed* testbed = nullptr;
  mutable std::mutex mutex;  // the ioctl handlers run on umockdev's thread
  std::map<std::string, std::unique_ptr<Device>> devices;
  // Device numbers start at 2 and are never reused, so the first device is "1-2" at
  // /dev/bus/usb/001/002.
  int next_devnum = 2;

  static gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* dev = static_cast<Device*>(data);
    // Held for the whole ioctl, so the test thread never sees a half-recorded transfer. Every case
    // completes the client and returns TRUE, telling umockdev the ioctl was handled here.
    std::lock_guard lock(dev->owner->mutex);
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        GError* error = nullptr;
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), &error);
        if (caps == nullptr) {
          g_clear_error(&error);
          umockdev_ioctl_client_complete(client, -1, EFAULT);
          return TRUE;
        }
        // With bulk continuation, libusb marks the later urbs of one transfer that it splits
        // (at 16 KiB), so they are put back together into one transfer here.
        *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION;
        umockdev_ioctl_data_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      // These requests are accepted without doing anything, and the program sees success.
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_IOCTL:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_GETDRIVER:
        // The call fails with ENODATA, the usbfs answer when no driver is bound to the interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        return handle_submit(dev, client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        // Both reap calls give EAGAIN on an empty queue; even the blocking REAPURB does not wait
        // here.
        if (dev->reapable.empty()) {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        // The argument is where the program wants the reaped urb's address.
        GError* error = nullptr;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (slot == nullptr) {
          g_clear_error(&error);
          umockdev_ioctl_client_complete(client, -1, EFAULT);
          return TRUE;
        }
        UMockdevIoctlData* urb = dev->reapable.front();
        dev->reapable.pop_front();
        // The urb's address in the program is written into the program's pointer, and the queue's
        // reference is then dropped.
        umockdev_ioctl_data_set_ptr(slot, 0, urb);
        umockdev_ioctl_data_unref(urb);
        umockdev_ioctl_data_unref(slot);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB: {
        // The urb the program gives up (an IN urb it never waited for); the argument is its
        // address.
        gulong target = 0;
        // An argument shorter than a gulong leaves target at 0.
        if (arg->data_len >= static_cast<gint>(sizeof(gulong)))
          target = *reinterpret_cast<gulong*>(arg->data);
        for (auto it = dev->pending.begin(); it != dev->pending.end(); ++it) {
          if ((*it)->client_addr == target) {
            auto* u = reinterpret_cast<usbdevfs_urb*>((*it)->data);
            // The urb is marked -ENOENT and moved to the reapable queue, so the program reaps it
            // as cancelled; an address that is not pending gets EINVAL.
            u->status = -ENOENT;
            dev->reapable.push_back(*it);
            dev->pending.erase(it);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
          }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      default:
        // Any request not handled above fails with ENOTTY.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
  }

  // The answer to a standard GET_DESCRIPTOR request for a string, or empty.
  static std::string string_answer(const UsbDeviceSpec& s, const unsigned char* setup) {
    // Bytes 0, 1 and 3 of the setup packet must match a string request, and byte 2 picks the
    // string. A mismatch or an absent string gives empty, which handle_submit turns into -EPIPE.
    if (setup[0] != 0x80 || setup[1] != 6 || setup[3] != 3) return {};
    switch (setup[2]) {
      case 0:
        return std::string("\x04\x03\x09\x04", 4);  // US English only
      case 1:
        return s.manufacturer ? string_descriptor(*s.manufacturer) : std::string();
      case 2:
        return s.product ? string_descriptor(*s.product) : std::string();
      case 3:
        return s.serial ? string_descriptor(*s.serial) : std::string();
      default:
        return {};
    }
  }

  // The argument is the urb's address in the program; the urb, and its buffer, are read from
  // there. Bulk OUT data is recorded; control requests for string descriptors are answered.
  static gboolean handle_submit(Device* dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    // The urb is read from the program through urb_data, and the status and actual_length set
    // below are written through it as well.
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb_data == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    UMockdevIoctlData* buf = nullptr;
    if (urb->buffer_length > 0) {
      // The buffer pointer inside the urb is resolved in turn, for buffer_length bytes; a
      // zero-length urb has no buffer and bytes stays null.
      buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                        static_cast<gsize>(urb->buffer_length), &error);
      if (buf == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_data_unref(urb_data);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
    }
    const auto* bytes = buf != nullptr ? reinterpret_cast<unsigned char*>(buf->data) : nullptr;
    bool queued = true;
    // For control urbs the first 8 buffer bytes are the setup packet, and the answer goes after
    // them. For example, buffer_length 263 leaves room 255, and a product of "Printer" answers 16
    // bytes, so actual_length is 16. A control urb shorter than 8 bytes falls through to EINVAL.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8) {
      std::string answer = string_answer(dev->spec, bytes);
      std::size_t room = static_cast<std::size_t>(urb->buffer_length) - 8;
      if (answer.empty()) {
        // An unanswered request fails the urb with -EPIPE, yet the urb is still queued to be
        // reaped.
        urb->status = -EPIPE;
        urb->actual_length = 0;
      } else {
        std::size_t n = std::min(answer.size(), room);
        answer.copy(reinterpret_cast<char*>(buf->data) + 8, n);
        urb->status = 0;
        urb->actual_length = static_cast<int>(n);
      }
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80)) {
      std::string data(reinterpret_cast<const char*>(bytes),
                       static_cast<std::size_t>(urb->buffer_length));
      // A continuation urb is appended to the last transfer. For example, 40 KiB split as 16 + 16
      // + 8 KiB, with the later two flagged, is recorded as one 40 KiB entry. A flagged urb with
      // no earlier transfer starts a new entry.
      if ((urb->flags & USBDEVFS_URB_BULK_CONTINUATION) && !dev->transfers.empty()) {
        dev->transfers.back() += data;
      } else {
        dev->transfers.push_back(std::move(data));
      }
      urb->status = 0;
      // OUT data always counts as fully sent.
      urb->actual_length = urb->buffer_length;
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
      // The program never reads from the printer; an IN urb waits until it is discarded.
      queued = false;
    } else {
      // Any urb type other than control or bulk is rejected with EINVAL.
      if (buf != nullptr) umockdev_ioctl_data_unref(buf);
      umockdev_ioctl_data_unref(urb_data);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    // The buffer's reference is dropped here, while urb_data's passes to a queue.
    if (buf != nullptr) umockdev_ioctl_data_unref(buf);
    if (queued) {
      dev->reapable.push_back(urb_data);
    } else {
      dev->pending.push_back(urb_data);
    }
    // The submit itself succeeds at this point; the urb's outcome is in its status when it is
    // reaped.
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
};

VirtualUsb::VirtualUsb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Creation fails unless the process runs under the umockdev preload.
std::expected<std::unique_ptr<VirtualUsb>, std::string> VirtualUsb::create() {
  auto impl = std::make_unique<Impl>();
  impl->testbed = umockdev_testbed_new();
  if (impl->testbed == nullptr) return std::unexpected("umockdev testbed could not be made");
  if (!umockdev_in_mock_environment())
    return std::unexpected("not under the umockdev preload: run through umockdev-wrapper");
  return std::unique_ptr<VirtualUsb>(new VirtualUsb(std::move(impl)));
}

VirtualUsb::~VirtualUsb() {
  std::vector<std::string> paths;
  // The paths are copied first because unplug erases entries from the map being walked.
  for (const auto& [path, dev] : impl_->devices) paths.push_back(path);
  for (const auto& path : paths) unplug(path);
  // The testbed is released only after every device has been unplugged.
  g_object_unref(impl_->testbed);
}

std::expected<std::string, std::string> VirtualUsb::plug(const UsbDeviceSpec& spec) {
  int devnum = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // Taking the number under the lock gives each plug its own number.
    devnum = impl_->next_devnum++;
  }
  char num[8];
  // The number is zero-padded to three digits for the node name: 2 gives "002".
  std::snprintf(num, sizeof num, "%03d", devnum);
  const std::string name = "1-" + std::to_string(devnum);
  const std::string path = "/devices/pci0000:00/0000:00:14.0/usb1/" + name;
  const std::string node = std::string("/dev/bus/usb/001/") + num;
  const std::string desc = descriptors(spec);
  char ids[32];
  // PRODUCT is vendor/product in unpadded lower-case hex plus "/100": vendor 0x0abc and product
  // 0x5678 give "abc/5678/100".
  std::snprintf(ids, sizeof ids, "%x/%x/100", spec.vendor_id, spec.product_id);
  char vid[8], pid[8];
  std::snprintf(vid, sizeof vid, "%04x", spec.vendor_id);
  std::snprintf(pid, sizeof pid, "%04x", spec.product_id);

  // The device record holds the sysfs path, the node contents (the descriptors), the udev
  // properties and the attributes. The dev attribute's second number is devnum - 1, which is 1 for
  // the first device.
  std::string device =
      "P: " + path + "\n" + "N: bus/usb/001/" + num + "=" + hex_of(desc) + "\n" +
      "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + node + "\n" +
      "E: BUSNUM=001\nE: DEVNUM=" + num + "\nE: PRODUCT=" + ids + "\n" +
      "A: dev=189:" + std::to_string(devnum - 1) + "\n" + attribute("idVendor", vid) +
      attribute("idProduct", pid) + attribute("bDeviceClass", two_hex(spec.device_class)) +
      attribute("bNumConfigurations", "1") + attribute("bConfigurationValue", "1") +
      attribute("busnum", "1") + attribute("devnum", std::to_string(devnum)) +
      attribute("speed", "480") + "H: descriptors=" + hex_of(desc) + "\n";
  // Optional strings become attributes only when set, matching the string indices in the
  // descriptors.
  if (spec.product) device += attribute("product", *spec.product);
  if (spec.manufacturer) device += attribute("manufacturer", *spec.manufacturer);
  if (spec.serial) device += attribute("serial", *spec.serial);

  const bool printer = spec.interface_class == 7;
  // The interface sits under the device as "<name>:1.0", e.g. ".../usb1/1-2/1-2:1.0".
  const std::string interface_path = path + "/" + name + ":1.0";
  std::string interface =
      "P: " + interface_path + "\n" + "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=" +
      std::to_string(spec.interface_class) + (printer ? "/1/2" : "/1/1") + "\n" +
      attribute("bInterfaceNumber", "00") + attribute("bAlternateSetting", " 0") +
      attribute("bInterfaceClass", two_hex(spec.interface_class)) +
      attribute("bInterfaceSubClass", "01") +
      attribute("bInterfaceProtocol", printer ? "02" : "01") +
      attribute("bNumEndpoints", printer ? "02" : "01");

  GError* error = nullptr;
  // The device record is added before its interface record, whose path lies under it.
  if (!umockdev_testbed_add_from_string(impl_->testbed, device.c_str(), &error) ||
      !umockdev_testbed_add_from_string(impl_->testbed, interface.c_str(), &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("umockdev: " + text);
  }
  auto dev = std::make_unique<Impl::Device>();
  dev->spec = spec;
  dev->interface_path = interface_path;
  dev->node = node;
  dev->owner = impl_.get();
  dev->handler = umockdev_ioctl_base_new();
  // The Device pointer is the signal's user data; handle_ioctl reaches the shared mutex through
  // its owner.
  g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(Impl::handle_ioctl), dev.get());
  // From here the handler answers ioctls on this node; the device enters the map only after
  // attaching succeeds.
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, node.c_str(), dev->handler, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(dev->handler);
    return std::unexpected("umockdev ioctl handler: " + text);
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->devices[path] = std::move(dev);
  }
  return path;
}

void VirtualUsb::unplug(const std::string& device) {
  // The device leaves the map under the lock first, so transfers for it returns empty at once; an
  // unknown path does nothing.
  std::unique_ptr<Impl::Device> dev;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->devices.find(device);
    if (it == impl_->devices.end()) return;
    dev = std::move(it->second);
    impl_->devices.erase(it);
  }
  // Remove events go to the interface before its device, and then the device is removed from the
  // testbed.
  umockdev_testbed_uevent(impl_->testbed, ("/sys" + dev->interface_path).c_str(), "remove");
  umockdev_testbed_uevent(impl_->testbed, ("/sys" + device).c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, ("/sys" + device).c_str());
  GError* error = nullptr;
  // A failure to detach is cleared and ignored, since unplug reports no errors.
  umockdev_testbed_detach_ioctl(impl_->testbed, dev->node.c_str(), &error);
  g_clear_error(&error);
  // With the handler detached, the urbs still queued or pending are released under the shared
  // lock, and the handler object last.
  std::lock_guard lock(impl_->mutex);
  for (auto* d : dev->reapable) umockdev_ioctl_data_unref(d);
  for (auto* d : dev->pending) umockdev_ioctl_data_unref(d);
  g_object_unref(dev->handler);
}

std::vector<std::string> VirtualUsb::transfers(const std::string& device) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(device);
  // An unknown or unplugged device gives an empty list; otherwise the caller gets a copy.
  return it == impl_->devices.end() ? std::vector<std::string>{} : it->second->transfers;
}

void VirtualUsb::clear_transfers() {
  std::lock_guard lock(impl_->mutex);
  // Only the recorded data is cleared; the devices and their queued urbs stay.
  for (auto& [path, dev] : impl_->devices) dev->transfers.clear();
}

}  // namespace tolmi::apptest
