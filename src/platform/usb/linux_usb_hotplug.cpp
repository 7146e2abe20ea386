// Hot-plug on Linux: a udev monitor on the netlink socket, filtered to subsystem "usb" and
// devtype "usb_device", turned into a blocking stream of arrivals and removals. The wait is
// poll() on the monitor's socket, without a timeout or until the caller's deadline, so the
// thread sleeps until something arrives.
#include <libudev.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/usb/linux_usb_hotplug.hpp"

namespace tolmi::platform::usb {
namespace {

std::string errno_text(std::string_view what, int error) {
  std::string out(what);
  out += ": ";
  out += std::strerror(error);
  return out;
}

class UdevHotplugWatch final : public HotplugWatch {
 public:
  UdevHotplugWatch(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}
  UdevHotplugWatch(const UdevHotplugWatch&) = delete;
  UdevHotplugWatch& operator=(const UdevHotplugWatch&) = delete;
  ~UdevHotplugWatch() override {
    udev_monitor_unref(monitor_);
    udev_unref(context_);
  }

  HotplugEvent next_event() override { return *receive(std::nullopt); }

  std::optional<HotplugEvent> next_event_within(std::chrono::nanoseconds timeout) override {
    return receive(Clock::now() + timeout);
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Wait { Readable, TimedOut, Broken };

  // The next event, or nothing when `deadline` passes first (never, without a deadline).
  std::optional<HotplugEvent> receive(std::optional<Clock::time_point> deadline) {
    while (!ended_) {
      const Wait wait = wait_readable(deadline);
      if (wait == Wait::TimedOut) return std::nullopt;
      if (wait == Wait::Broken) break;
      errno = 0;
      udev_device* device = udev_monitor_receive_device(monitor_);
      if (device == nullptr) {
        // Nothing to give: the message was not for us (libudev drops what fails its filter
        // or comes from a foreign sender) or the socket buffer overran. Wait again; any
        // other error means the monitor no longer works.
        if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
            errno == ENOBUFS) {
          continue;
        }
        break;
      }
      std::optional<HotplugEvent> event = event_of(device);
      udev_device_unref(device);
      if (event) return event;
    }
    ended_ = true;
    return HotplugStreamEnd{};
  }

  // Sleeps until the monitor's socket has something to read or `deadline` passes. Broken when
  // the socket is no longer usable.
  Wait wait_readable(std::optional<Clock::time_point> deadline) {
    const int fd = udev_monitor_get_fd(monitor_);
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            left.count(), 0, std::numeric_limits<int>::max()));
      }
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Wait::Broken;
      }
      if (ready == 0) {
        if (deadline && Clock::now() >= *deadline) return Wait::TimedOut;
        continue;
      }
      if ((entry.revents & (POLLHUP | POLLNVAL)) != 0) return Wait::Broken;
      // POLLERR on a netlink socket reports an overrun: the next receive clears it.
      if ((entry.revents & (POLLIN | POLLERR)) != 0) return Wait::Readable;
    }
  }

  static std::optional<HotplugEvent> event_of(udev_device* device) {
    const char* action = udev_device_get_action(device);
    const char* devtype = udev_device_get_devtype(device);
    const char* syspath = udev_device_get_syspath(device);
    if (action == nullptr || syspath == nullptr || devtype == nullptr ||
        std::string_view(devtype) != "usb_device") {
      return std::nullopt;
    }
    const std::string_view name(action);
    if (name == "add") {
      std::optional<DeviceRecord> record = device_record_from_udev(device);
      if (!record) {
        // Ids unreadable: still an arrival; the record then only names the device.
        record.emplace();
        record->device_id = syspath;
      }
      return DeviceArrived{*std::move(record)};
    }
    if (name == "remove") return DeviceLeft{std::string(syspath)};
    return std::nullopt;  // change, bind, unbind, ...: the set of devices is the same
  }

  udev* context_;
  udev_monitor* monitor_;
  bool ended_ = false;
};

}  // namespace

std::expected<std::unique_ptr<HotplugWatch>, std::string> open_udev_hotplug_watch() {
  udev* context = udev_new();
  if (context == nullptr) return std::unexpected(errno_text("cannot create udev context", errno));
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
  if (monitor == nullptr) {
    const int error = errno;
    udev_unref(context);
    return std::unexpected(errno_text("cannot create udev monitor", error));
  }
  int result = udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device");
  if (result >= 0) result = udev_monitor_enable_receiving(monitor);
  if (result < 0) {
    udev_monitor_unref(monitor);
    udev_unref(context);
    return std::unexpected(errno_text("cannot start udev monitor", -result));
  }
  return std::make_unique<UdevHotplugWatch>(context, monitor);
}

}  // namespace tolmi::platform::usb
