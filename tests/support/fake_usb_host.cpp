/*
 * Provides a scripted USB host for tests. Devices are added as VirtualUsbDevice values and are
 * then listed, opened, claimed and written to through the platform::usb interfaces; setters inject
 * failures and getters report what happened. All state lives in one Shared block behind a single
 * mutex. The host, each opened device and each hotplug watch hold that block by shared_ptr, so
 * handles stay usable after the host is gone. Bulk transfers are numbered per device so a failure
 * can target the nth write, and hotplug events sit in one queue that whichever watch reads first
 * consumes.
 */
#include "fake_usb_host.hpp"

#include <algorithm>

namespace tolmi::testing {

using platform::usb::DeviceRecord;
using platform::usb::HotplugEvent;
using platform::usb::HotplugStreamEnd;
using platform::usb::TransferError;

// Holds one device's script and record. It stays in the host's list after removal, so its counters
// remain readable.
struct FakeDevice {
  std::string id;
  VirtualUsbDevice device;
  // remove_device clears this instead of erasing the device, so ids are never reused and opening a
  // removed device fails.
  bool listed = true;
  std::optional<std::string> open_error;
  std::optional<std::string> claim_error;
  // Keyed by the 1-based number of the bulk transfer that should fail.
  std::map<std::size_t, TransferError> transfer_faults;
  // Configuration indices left out of an opened device's descriptor sets.
  std::vector<std::uint8_t> failed_configuration_reads;
  // When set, replaces the interface numbers derived from the active configuration.
  std::optional<std::vector<std::uint8_t>> interface_numbers;

  std::vector<RecordedTransfer> transfers;
  // Counts every bulk transfer, recorded or not, so fault numbers stay aligned while recording is
  // off.
  std::size_t transfer_count = 0;
  int opens = 0;
  int claims = 0;
  int releases = 0;
  // Interfaces currently held; a number claimed twice appears twice.
  std::vector<std::uint8_t> claimed;
};

struct FakeUsbHost::Shared {
  mutable std::mutex mutex;
  std::condition_variable hotplug_changed;
  std::vector<std::shared_ptr<FakeDevice>> devices;
  // Gives ids fake-1, fake-2 and so on; it never goes back.
  std::size_t next_id = 1;
  std::optional<std::string> listing_error;
  std::optional<std::string> hotplug_error;
  // When false, transfers are still counted and faults still apply, but nothing is recorded.
  bool recording = true;
  int open_devices = 0;
  int hotplug_watches = 0;
  std::deque<HotplugEvent> hotplug_events;
  // Once set, waiting watches get a stream end after the queue drains.
  bool hotplug_ended = false;

  // Callers must already hold mutex.
  FakeDevice* find(const std::string& id) const {
    for (const auto& device : devices) {
      if (device->id == id) return device.get();
    }
    return nullptr;
  }
};

namespace {

DeviceRecord record_of(const FakeDevice& fake) {
  return DeviceRecord{
      .vendor_id = fake.device.vendor_id,
      .product_id = fake.device.product_id,
      .device_class = fake.device.device_class,
      .product = fake.device.product,
      .manufacturer = fake.device.manufacturer,
      .serial_number = fake.device.serial_number,
      .device_id = fake.id,
  };
}

class FakeOpenedDevice final : public platform::usb::OpenedDevice {
 public:
  FakeOpenedDevice(std::shared_ptr<FakeUsbHost::Shared> shared, std::shared_ptr<FakeDevice> device)
      : shared_(std::move(shared)), device_(std::move(device)) {
    // The descriptor sets are built once, at open. A set is skipped when its read is set to fail
    // or when well_formed_configuration rejects it, so the indices in sets_ can differ from the
    // device's.
    const VirtualUsbDevice& virtual_device = device_->device;
    for (std::size_t index = 0; index < virtual_device.configurations.size(); ++index) {
      const Bytes& set = virtual_device.configurations[index];
      const bool failed = std::find(device_->failed_configuration_reads.begin(),
                                    device_->failed_configuration_reads.end(),
                                    index) != device_->failed_configuration_reads.end();
      if (failed || !well_formed_configuration(set)) continue;
      // The total length is little-endian in bytes 2 and 3, and bytes past it are cut off: with a
      // total of 32, only the first 32 bytes are kept.
      const std::size_t total = set[2] | (std::size_t{set[3]} << 8);
      sets_.emplace_back(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(total));
    }
    active_ = virtual_device.active_configuration;
    // An override wins; otherwise an active configuration of 0 gives no interfaces.
    interface_numbers_ = device_->interface_numbers.value_or(
        active_ != 0 ? interface_numbers_of(virtual_device, active_) : std::vector<std::uint8_t>{});
  }

  ~FakeOpenedDevice() override {
    std::lock_guard lock(shared_->mutex);
    // Interfaces still claimed when the handle is destroyed count as released.
    device_->releases += static_cast<int>(device_->claimed.size());
    device_->claimed.clear();
    --shared_->open_devices;
  }

  std::span<const std::vector<std::uint8_t>> configuration_descriptors() const override {
    return sets_;
  }
  std::uint8_t active_configuration() const override { return active_; }
  std::vector<std::uint8_t> interface_numbers() const override { return interface_numbers_; }

  std::expected<void, std::string> claim_interface(std::uint8_t number) override {
    std::lock_guard lock(shared_->mutex);
    // A set claim error fails every claim on this device and changes no counts.
    if (device_->claim_error) return std::unexpected(*device_->claim_error);
    ++device_->claims;
    device_->claimed.push_back(number);
    return {};
  }

  void release_interface(std::uint8_t number) override {
    std::lock_guard lock(shared_->mutex);
    auto it = std::find(device_->claimed.begin(), device_->claimed.end(), number);
    // Releasing a number that is not claimed is ignored and not counted.
    if (it == device_->claimed.end()) return;
    device_->claimed.erase(it);
    ++device_->releases;
  }

  std::expected<void, TransferError> bulk_out(std::uint8_t endpoint,
                                              std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(shared_->mutex);
    // Numbers start at 1 and are taken before the fault lookup, so a fault set for number 1 hits
    // the first write.
    const std::size_t number = ++device_->transfer_count;
    std::optional<TransferError> error;
    if (auto fault = device_->transfer_faults.find(number);
        fault != device_->transfer_faults.end()) {
      error = fault->second;
    }
    if (shared_->recording) {
      // Failed transfers are recorded too, with their error; delivered() filters them out.
      device_->transfers.push_back(RecordedTransfer{
          .endpoint = endpoint, .bytes = Bytes(bytes.begin(), bytes.end()), .error = error});
    }
    if (error) return std::unexpected(*error);
    return {};
  }

 private:
  std::shared_ptr<FakeUsbHost::Shared> shared_;
  std::shared_ptr<FakeDevice> device_;
  std::vector<std::vector<std::uint8_t>> sets_;
  std::uint8_t active_ = 0;
  std::vector<std::uint8_t> interface_numbers_;
};

class FakeHotplugWatch final : public platform::usb::HotplugWatch {
 public:
  explicit FakeHotplugWatch(std::shared_ptr<FakeUsbHost::Shared> shared)
      : shared_(std::move(shared)) {}
  ~FakeHotplugWatch() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->hotplug_watches;
  }

  HotplugEvent next_event() override {
    std::unique_lock lock(shared_->mutex);
    // Blocks until an event is queued or the stream has ended.
    shared_->hotplug_changed.wait(lock, [&] { return ready(); });
    return take();
  }

  // Waits in real time, on the same queue.
  std::optional<HotplugEvent> next_event_within(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(shared_->mutex);
    // wait_for with a predicate returns false only when the timeout passes with nothing ready.
    if (!shared_->hotplug_changed.wait_for(lock, timeout, [&] { return ready(); })) {
      return std::nullopt;
    }
    return take();
  }

 private:
  bool ready() const { return !shared_->hotplug_events.empty() || shared_->hotplug_ended; }
  HotplugEvent take() {
    // Reached only after the stream has ended and the queue is empty; every later call also
    // returns the end.
    if (shared_->hotplug_events.empty()) return HotplugStreamEnd{};
    HotplugEvent event = std::move(shared_->hotplug_events.front());
    // Popping removes the event for every watch, since all watches share one queue.
    shared_->hotplug_events.pop_front();
    return event;
  }


  std::shared_ptr<FakeUsbHost::Shared> shared_;
};

}  // namespace

FakeUsbHost::FakeUsbHost() : shared_(std::make_shared<Shared>()) {}
FakeUsbHost::~FakeUsbHost() = default;

std::string FakeUsbHost::add_device(const VirtualUsbDevice& device) {
  std::lock_guard lock(shared_->mutex);
  auto fake = std::make_shared<FakeDevice>();
  fake->id = "fake-" + std::to_string(shared_->next_id++);
  fake->device = device;
  shared_->devices.push_back(fake);
  return fake->id;
}

void FakeUsbHost::remove_device(const std::string& device_id) {
  std::lock_guard lock(shared_->mutex);
  // Unknown ids are ignored, as in each per-device setter below.
  if (FakeDevice* device = shared_->find(device_id)) device->listed = false;
}

void FakeUsbHost::fail_listing(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  // Passing nullopt clears the listing failure.
  shared_->listing_error = std::move(text);
}

void FakeUsbHost::refuse_open(const std::string& device_id, std::string text) {
  std::lock_guard lock(shared_->mutex);
  if (FakeDevice* device = shared_->find(device_id)) device->open_error = std::move(text);
}

void FakeUsbHost::fail_claim(const std::string& device_id, std::string text) {
  std::lock_guard lock(shared_->mutex);
  if (FakeDevice* device = shared_->find(device_id)) device->claim_error = std::move(text);
}

void FakeUsbHost::fail_transfer(const std::string& device_id, std::size_t number,
                                TransferError error) {
  std::lock_guard lock(shared_->mutex);
  if (FakeDevice* device = shared_->find(device_id)) device->transfer_faults[number] = error;
}

void FakeUsbHost::fail_configuration_read(const std::string& device_id, std::uint8_t index) {
  std::lock_guard lock(shared_->mutex);
  if (FakeDevice* device = shared_->find(device_id)) {
    device->failed_configuration_reads.push_back(index);
  }
}

void FakeUsbHost::override_interface_numbers(const std::string& device_id,
                                             std::vector<std::uint8_t> numbers) {
  std::lock_guard lock(shared_->mutex);
  if (FakeDevice* device = shared_->find(device_id)) {
    device->interface_numbers = std::move(numbers);
  }
}

void FakeUsbHost::fail_hotplug(std::string text) {
  std::lock_guard lock(shared_->mutex);
  shared_->hotplug_error = std::move(text);
}

void FakeUsbHost::set_recording(bool on) {
  std::lock_guard lock(shared_->mutex);
  shared_->recording = on;
}

void FakeUsbHost::push_hotplug_event(HotplugEvent event) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->hotplug_events.push_back(std::move(event));
  }
  // Notifies after the lock is released, so a woken watch can take the mutex at once.
  shared_->hotplug_changed.notify_all();
}

void FakeUsbHost::end_hotplug_stream() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->hotplug_ended = true;
  }
  shared_->hotplug_changed.notify_all();
}

std::vector<RecordedTransfer> FakeUsbHost::transfers(const std::string& device_id) const {
  std::lock_guard lock(shared_->mutex);
  const FakeDevice* device = shared_->find(device_id);
  // Returns a copy taken under the lock, so it stays valid while writes continue.
  return device != nullptr ? device->transfers : std::vector<RecordedTransfer>{};
}

// Built from transfers(), which takes the lock itself, so this method takes none.
std::vector<Bytes> FakeUsbHost::delivered(const std::string& device_id) const {
  std::vector<Bytes> bytes;
  for (const RecordedTransfer& transfer : transfers(device_id)) {
    if (!transfer.error) bytes.push_back(transfer.bytes);
  }
  return bytes;
}

std::size_t FakeUsbHost::transfer_count(const std::string& device_id) const {
  std::lock_guard lock(shared_->mutex);
  const FakeDevice* device = shared_->find(device_id);
  return device != nullptr ? device->transfer_count : 0;
}

int FakeUsbHost::open_count(const std::string& device_id) const {
  std::lock_guard lock(shared_->mutex);
  const FakeDevice* device = shared_->find(device_id);
  return device != nullptr ? device->opens : 0;
}

int FakeUsbHost::open_devices() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open_devices;
}

std::vector<std::uint8_t> FakeUsbHost::claimed_interfaces(const std::string& device_id) const {
  std::lock_guard lock(shared_->mutex);
  const FakeDevice* device = shared_->find(device_id);
  return device != nullptr ? device->claimed : std::vector<std::uint8_t>{};
}

int FakeUsbHost::claim_count(const std::string& device_id) const {
  std::lock_guard lock(shared_->mutex);
  const FakeDevice* device = shared_->find(device_id);
  return device != nullptr ? device->claims : 0;
}

int FakeUsbHost::release_count(const std::string& device_id) const {
  std::lock_guard lock(shared_->mutex);
  const FakeDevice* device = shared_->find(device_id);
  return device != nullptr ? device->releases : 0;
}

int FakeUsbHost::hotplug_watches() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->hotplug_watches;
}

std::expected<std::vector<DeviceRecord>, std::string> FakeUsbHost::list_usb_devices() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->listing_error) return std::unexpected(*shared_->listing_error);
  std::vector<DeviceRecord> records;
  for (const auto& device : shared_->devices) {
    // Removed devices are skipped here but stay stored.
    if (device->listed) records.push_back(record_of(*device));
  }
  return records;
}

std::expected<std::unique_ptr<platform::usb::OpenedDevice>, std::string>
FakeUsbHost::open_usb_device(const DeviceRecord& record) {
  std::lock_guard lock(shared_->mutex);
  std::shared_ptr<FakeDevice> device;
  for (const auto& candidate : shared_->devices) {
    // Only a listed device can be opened, so a removed one gives the disconnection error.
    if (candidate->id == record.device_id && candidate->listed) device = candidate;
  }
  if (!device)
    return std::unexpected(std::string("No such device (it may have been disconnected)"));
  if (device->open_error) return std::unexpected(*device->open_error);
  // Counts rise only on success, and destroying the returned handle lowers open_devices again.
  ++device->opens;
  ++shared_->open_devices;
  return std::make_unique<FakeOpenedDevice>(shared_, device);
}

std::expected<std::unique_ptr<platform::usb::HotplugWatch>, std::string>
FakeUsbHost::watch_usb_hotplug() {
  std::lock_guard lock(shared_->mutex);
  // A hotplug error fails every later watch request; nothing clears it once set.
  if (shared_->hotplug_error) return std::unexpected(*shared_->hotplug_error);
  ++shared_->hotplug_watches;
  return std::make_unique<FakeHotplugWatch>(shared_);
}

}  // namespace tolmi::testing
