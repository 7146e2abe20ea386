/*
 * Builds ESC/POS byte sequences for a receipt printer and sends them over USB bulk transfers.
 * open_usb_printer_driver finds the device by its ids and locates the bulk endpoints of the first
 * interface in the active configuration. It then claims an interface and wraps everything in a
 * PrinterConnection, which releases the interface and closes the device when destroyed. A
 * PrinterObject owns that connection and a byte queue. The printer_* operations append bytes and
 * mark command ends, with text passing through the selected character table. printer_print sends
 * each queued command as one bulk transfer and then empties the queue.
 */
#include "printer/receipt/printer_command_stream.hpp"

#include <utility>

namespace tolmi::receipt {
namespace {

using platform::usb::OpenedDevice;
using platform::usb::UsbHost;

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t GS = 0x1D;

constexpr std::uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr std::uint8_t DESCRIPTOR_ENDPOINT = 5;
constexpr std::size_t INTERFACE_DESCRIPTOR_LENGTH = 9;
constexpr std::size_t ENDPOINT_DESCRIPTOR_LENGTH = 7;
constexpr std::uint8_t TRANSFER_TYPE_MASK = 0x03;
constexpr std::uint8_t TRANSFER_TYPE_BULK = 0x02;
constexpr std::uint8_t ENDPOINT_DIRECTION_IN = 0x80;

// printer_qrcode clamps larger module sizes to this value, so 20 becomes 15.
constexpr std::uint8_t QR_MAX_MODULE_SIZE = 15;

PrinterError io_error(std::string text) {
  return PrinterError{.kind = PrinterError::Kind::Io, .text = std::move(text)};
}
PrinterError input_error(std::string text) {
  return PrinterError{.kind = PrinterError::Kind::Input, .text = std::move(text)};
}

// The next Unicode scalar value of `text` at `at` and its length in bytes; length 0 when the
// bytes there are not well-formed UTF-8.
struct Decoded {
  char32_t character = 0;
  std::size_t length = 0;
};

// Precondition: at < text.size(). Lead bytes 0x80 to 0xC1, and any above 0xF4, are rejected at
// once: continuation bytes cannot start a character, and C0 or C1 could only start an overlong
// form.
Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text counts as malformed and is never read past the end.
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {};
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms (a value below the minimum for its length), values beyond U+10FFFF such
  // as F4 90 and up would give, and UTF-16 surrogates.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

// Appends the text in the table's bytes: one byte for a character that the table has, the
// character's own UTF-8 bytes otherwise (and for any byte that is not well-formed UTF-8).
void encode_into(std::vector<std::uint8_t>& out, std::string_view text,
                 const CharacterEncoder* encoder) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  // Without an encoder the text goes out byte for byte.
  if (encoder == nullptr) {
    out.insert(out.end(), data, data + text.size());
    return;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::uint8_t lead = data[at];
    // '-' is kept out of this shortcut, so it goes through the table lookup like a non-ASCII
    // character.
    if (lead < 0x80 && lead != '-') {  // the common case: ASCII goes out as itself
      out.push_back(lead);
      ++at;
      continue;
    }
    const Decoded decoded = decode_utf8(text, at);
    // A malformed byte is copied alone and the walk moves on by one byte, so decoding tries again
    // at the very next byte.
    if (decoded.length == 0) {
      out.push_back(lead);
      ++at;
      continue;
    }
    if (auto mapped = encoder->byte_for(decoded.character)) {
      out.push_back(*mapped);
    } else {
      out.insert(out.end(), data + at, data + at + decoded.length);
    }
    at += decoded.length;
  }
}

// The two known tables are matched by address and get their prepared encoders. Any other table,
// including a copy of one of those two, gets an encoder built from it.
CharacterEncoder encoder_for(const CharacterTable& table) {
  if (&table == &WPC1257) return WPC1257_ENCODER;
  if (&table == &WPC1251) return WPC1251_ENCODER;
  return CharacterEncoder(table);
}

struct Endpoints {
  std::optional<std::uint8_t> out;
  std::optional<std::uint8_t> in;
};

// The bulk endpoints of the first interface descriptor of a configuration set: the
// endpoint descriptors that follow it up to the next interface descriptor, a later endpoint
// of the same direction replacing an earlier one. Absent without an interface descriptor.
std::optional<Endpoints> first_interface_endpoints(std::span<const std::uint8_t> set) {
  std::optional<Endpoints> found;
  std::size_t at = 0;
  // The walk stops when fewer than 2 bytes remain, at a bLength below 2, or at a descriptor that
  // would run past the end of the set.
  while (set.size() - at >= 2) {
    const std::size_t length = set[at];
    const std::uint8_t type = set[at + 1];
    if (length < 2 || length > set.size() - at) break;
    if (type == DESCRIPTOR_INTERFACE && length >= INTERFACE_DESCRIPTOR_LENGTH) {
      if (found) break;  // the next interface: the first one's endpoints are all seen
      found.emplace();
    } else if (found && type == DESCRIPTOR_ENDPOINT && length >= ENDPOINT_DESCRIPTOR_LENGTH) {
      // Bytes 2 and 3 of an endpoint descriptor are bEndpointAddress and bmAttributes. The low two
      // attribute bits give the transfer type, and bit 7 of the address gives the direction: 0x81
      // is IN, 0x01 is OUT.
      const std::uint8_t address = set[at + 2];
      const std::uint8_t attributes = set[at + 3];
      if ((attributes & TRANSFER_TYPE_MASK) == TRANSFER_TYPE_BULK) {
        if ((address & ENDPOINT_DIRECTION_IN) != 0) {
          found->in = address;
        } else {
          found->out = address;
        }
      }
    }
    at += length;
  }
  return found;
}

}  // namespace

std::string describe_printer_error(const PrinterError& error) {
  switch (error.kind) {
    case PrinterError::Kind::Io:
      return "IO error: " + error.text;
    case PrinterError::Kind::Input:
      return "Input error: " + error.text;
    case PrinterError::Kind::InvalidResponse:
      return "Invalid response: " + error.text;
  }
  // Reached only for a kind value outside the three listed.
  return error.text;
}

// --- Connection --------------------------------------------------------------------------

PrinterConnection::PrinterConnection(std::unique_ptr<OpenedDevice> device,
                                     std::uint8_t interface_number, std::uint16_t vendor_id,
                                     std::uint16_t product_id, std::uint8_t out_endpoint,
                                     std::uint8_t in_endpoint)
    : device_(std::move(device)),
      interface_number_(interface_number),
      vendor_id_(vendor_id),
      product_id_(product_id),
      out_endpoint_(out_endpoint),
      in_endpoint_(in_endpoint) {}

// The moved-from unique_ptr is left empty, so the source's destructor releases nothing.
PrinterConnection::PrinterConnection(PrinterConnection&& other) noexcept
    : device_(std::move(other.device_)),
      interface_number_(other.interface_number_),
      vendor_id_(other.vendor_id_),
      product_id_(other.product_id_),
      out_endpoint_(other.out_endpoint_),
      in_endpoint_(other.in_endpoint_) {}

// Releases this connection's own interface and device before taking over the other's, so the old
// device is not left open.
PrinterConnection& PrinterConnection::operator=(PrinterConnection&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::move(other.device_);
    interface_number_ = other.interface_number_;
    vendor_id_ = other.vendor_id_;
    product_id_ = other.product_id_;
    out_endpoint_ = other.out_endpoint_;
    in_endpoint_ = other.in_endpoint_;
  }
  return *this;
}

PrinterConnection::~PrinterConnection() {
  release();
}

// A second call does nothing, because device_ is empty after the first call or after a move.
void PrinterConnection::release() {
  if (device_) {
    device_->release_interface(interface_number_);
    device_.reset();  // closes the device
  }
}

std::expected<PrinterConnection, PrinterError> open_usb_printer_driver(UsbHost& host,
                                                                       std::uint16_t vendor_id,
                                                                       std::uint16_t product_id) {
  // A failed listing and an absent device are both Io errors. The first record with both ids is
  // the one used.
  auto devices = host.list_usb_devices();
  if (!devices) return std::unexpected(io_error(devices.error()));
  const platform::usb::DeviceRecord* record = nullptr;
  for (const auto& candidate : *devices) {
    if (candidate.vendor_id == vendor_id && candidate.product_id == product_id) {
      record = &candidate;
      break;
    }
  }
  if (record == nullptr) return std::unexpected(io_error("USB device not found"));

  auto opened = host.open_usb_device(*record);
  if (!opened) return std::unexpected(io_error(opened.error()));
  std::unique_ptr<OpenedDevice> device = std::move(*opened);

  // In USB, configuration value 0 means the device is not configured.
  const std::uint8_t active = device->active_configuration();
  if (active == 0) return std::unexpected(io_error("device is not configured"));
  std::span<const std::uint8_t> configuration;
  bool have_configuration = false;
  for (const auto& set : device->configuration_descriptors()) {
    // Byte 5 of a configuration descriptor is bConfigurationValue; the set whose value equals the
    // active configuration is the one chosen.
    if (set.size() > 5 && set[5] == active) {
      configuration = set;
      have_configuration = true;
      break;
    }
  }
  if (!have_configuration) {
    return std::unexpected(
        io_error("no descriptor found for active configuration " + std::to_string(active)));
  }

  // Both a bulk OUT and a bulk IN endpoint must be present; printer_print sends through the OUT
  // one.
  const auto endpoints = first_interface_endpoints(configuration);
  if (!endpoints || !endpoints->out || !endpoints->in) {
    return std::unexpected(io_error("no suitable input or output endpoints found for USB device"));
  }

  const std::vector<std::uint8_t> interfaces = device->interface_numbers();
  if (interfaces.empty()) {
    return std::unexpected(io_error("no suitable interface number found for USB device"));
  }
  // The interface claimed is the first number the device reports. On any early return, `device`
  // goes out of scope and the device is released.
  const std::uint8_t interface_number = interfaces.front();
  if (auto claimed = device->claim_interface(interface_number); !claimed) {
    return std::unexpected(io_error(claimed.error()));
  }
  // From here on the connection owns the device and releases the claimed interface when destroyed.
  return PrinterConnection(std::move(device), interface_number, vendor_id, product_id,
                           *endpoints->out, *endpoints->in);
}

std::expected<PrinterConnection, PrinterError> open_usb_printer_driver(std::uint16_t vendor_id,
                                                                       std::uint16_t product_id) {
  return open_usb_printer_driver(platform::usb::system_usb_host(), vendor_id, product_id);
}

// --- Printer object ------------------------------------------------------------------------

PrinterObject::PrinterObject(PrinterConnection connection) : connection_(std::move(connection)) {}

// command_ends_ holds each command's end offset in bytes_. Command i runs from the previous end (0
// for the first) up to its own end; with ends {2, 5}, command 1 is bytes 2 to 4. Precondition:
// index < queued_count().
std::span<const std::uint8_t> PrinterObject::queued_command(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : command_ends_[index - 1];
  return std::span(bytes_).subspan(begin, command_ends_[index] - begin);
}

std::vector<std::vector<std::uint8_t>> PrinterObject::queued_commands() const {
  std::vector<std::vector<std::uint8_t>> commands;
  for (std::size_t i = 0; i < queued_count(); ++i) {
    const auto command = queued_command(i);
    commands.emplace_back(command.begin(), command.end());
  }
  return commands;
}

// Appending does not end a command, so several appends form one command until end_command.
void PrinterObject::append(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void PrinterObject::append(std::initializer_list<std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

// Encodes through the selected table's encoder, or copies the UTF-8 bytes unchanged while no table
// is set.
void PrinterObject::append_text(std::string_view utf8) {
  encode_into(bytes_, utf8, encoder_ ? &*encoder_ : nullptr);
}

// Closes the current command at the present end of bytes_. Everything appended since the previous
// end becomes one transfer in printer_print.
void PrinterObject::end_command() {
  command_ends_.push_back(bytes_.size());
}

void PrinterObject::queue(std::initializer_list<std::uint8_t> bytes) {
  append(bytes);
  end_command();
}

void PrinterObject::clear_queue() {
  bytes_.clear();
  command_ends_.clear();
}

// The new encoder applies only to text appended after this call; bytes already queued keep their
// encoding.
void PrinterObject::set_character_table(const CharacterTable& table) {
  table_ = &table;
  encoder_.emplace(encoder_for(table));
}

PrinterObject new_printer(PrinterConnection connection) {
  return PrinterObject(std::move(connection));
}

// The same conversion as append_text, for callers without a PrinterObject; a null table leaves the
// UTF-8 bytes as they are.
std::vector<std::uint8_t> encode_text(std::string_view text, const CharacterTable* table) {
  std::vector<std::uint8_t> out;
  if (table == nullptr) {
    encode_into(out, text, nullptr);
  } else {
    const CharacterEncoder encoder = encoder_for(*table);
    encode_into(out, text, &encoder);
  }
  return out;
}

// --- Operations ----------------------------------------------------------------------------

std::expected<void, PrinterError> printer_init(PrinterObject& printer) {
  // ESC @ resets the printer. The selected page code is therefore sent again, and the style fields
  // kept on the object return to their defaults.
  printer.queue({ESC, '@'});
  if (const CharacterTable* table = printer.character_table()) {
    printer.queue({ESC, 't', table->page_code});
  }
  printer.bold = false;
  printer.justify = Justify::Left;
  printer.width = 1;
  printer.height = 1;
  return {};
}

std::expected<void, PrinterError> printer_page_code(PrinterObject& printer,
                                                    const CharacterTable& table) {
  // The table is set before the command is queued, so text appended afterwards is encoded for the
  // page the printer switches to.
  printer.set_character_table(table);
  printer.queue({ESC, 't', table.page_code});
  return {};
}

std::expected<void, PrinterError> printer_justify(PrinterObject& printer, Justify justify) {
  printer.justify = justify;
  printer.queue({ESC, 'a', static_cast<std::uint8_t>(justify)});
  return {};
}

std::expected<void, PrinterError> printer_bold(PrinterObject& printer, bool on) {
  printer.bold = on;
  printer.queue({ESC, 'E', static_cast<std::uint8_t>(on ? 1 : 0)});
  return {};
}

std::expected<void, PrinterError> printer_size(PrinterObject& printer, std::uint8_t width,
                                               std::uint8_t height) {
  // Both checks run before any field or byte changes, so a rejected size leaves the object
  // untouched.
  if (width < 1 || width > 8) {
    return std::unexpected(input_error("invalid text_size width: " + std::to_string(width)));
  }
  if (height < 1 || height > 8) {
    return std::unexpected(input_error("invalid text_size height: " + std::to_string(height)));
  }
  printer.width = width;
  printer.height = height;
  // Width goes in the high nibble and height in the low one, each minus one: width 2 and height 3
  // give 0x12.
  printer.queue({GS, '!', static_cast<std::uint8_t>((width - 1) * 16 + (height - 1))});
  return {};
}

std::expected<void, PrinterError> printer_writeln(PrinterObject& printer, std::string_view text) {
  // The text and the line feed are queued as two separate commands.
  printer.append_text(text);
  printer.end_command();
  return printer_feed(printer);
}

std::expected<void, PrinterError> printer_feed(PrinterObject& printer) {
  printer.queue({ESC, 'd', 1});
  return {};
}

std::expected<void, PrinterError> printer_qrcode(PrinterObject& printer, std::string_view data,
                                                 QrModel model, std::uint8_t module_size,
                                                 QrErrorCorrection level) {
  const std::size_t k = data.size();
  // The length check runs before anything is appended, so a rejected call leaves the queue
  // unchanged.
  if (k > QR_CODE_MAX_DATA) {
    return std::unexpected(input_error("QR code data is too long (" + std::to_string(k) +
                                       "), its length should be smaller than 7090"));
  }
  // The store command's length counts the three bytes 0x31 0x50 0x30 plus the data, sent low byte
  // first: 300 data bytes give 303, written as 0x2F then 0x01.
  const std::size_t store_length = k + 3;
  const auto size = std::min(module_size, QR_MAX_MODULE_SIZE);
  printer.append({GS, '(', 'k', 4, 0, 0x31, 0x41, static_cast<std::uint8_t>(model), 0});
  printer.append({GS, '(', 'k', 3, 0, 0x31, 0x43, size});
  printer.append({GS, '(', 'k', 3, 0, 0x31, 0x45, static_cast<std::uint8_t>(level)});
  printer.append({GS, '(', 'k', static_cast<std::uint8_t>(store_length & 0xFF),
                  static_cast<std::uint8_t>(store_length >> 8), 0x31, 0x50, 0x30});
  printer.append(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), k));
  printer.append({GS, '(', 'k', 3, 0, 0x31, 0x51, 0x30});
  // All six parts make up a single command, so they go out in one bulk transfer.
  printer.end_command();
  return {};
}

std::expected<void, PrinterError> printer_print_cut(PrinterObject& printer) {
  // The cut is queued after everything already queued, and then the whole queue is sent.
  printer.queue({GS, 'V', 'A', 0});
  return printer_print(printer);
}

std::expected<void, PrinterError> printer_print(PrinterObject& printer) {
  PrinterConnection& connection = printer.connection();
  const std::uint8_t endpoint = connection.out_endpoint();
  // Commands go out in queue order. On the first failed transfer the error is returned and the
  // queue is kept whole, including commands that were already sent.
  for (std::size_t i = 0; i < printer.queued_count(); ++i) {
    auto sent = connection.device().bulk_out(endpoint, printer.queued_command(i));
    if (!sent) {
      return std::unexpected(
          io_error(std::string(platform::usb::transfer_error_text(sent.error()))));
    }
  }
  // The queue is cleared only after every command has been sent.
  printer.clear_queue();
  return {};
}

}  // namespace tolmi::receipt
