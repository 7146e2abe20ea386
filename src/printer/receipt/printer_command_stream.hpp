#pragma once
// The ESC/POS command stream of a USB receipt printer. A printing command opens the printer
// (`open_usb_printer_driver`), makes a printer object over the connection (`new_printer`),
// queues commands in memory, and sends the whole queue at the cut (`printer_print_cut`): one
// bulk OUT transfer per queued command, in queue order, each waited for. Nothing reaches the
// printer before the sending, and nothing is read back. The printer object owns the
// connection; destroying it releases the interface and closes the device.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb/usb_host.hpp"
#include "printer/receipt/code_pages.hpp"

namespace tolmi::receipt {

struct PrinterError {
  enum class Kind {
    Io,               // input/output: opening, claiming, transfers
    Input,            // a rejected argument
    InvalidResponse,  // an answer from the printer (never read by this program)
  };
  Kind kind = Kind::Io;
  std::string text;
};

// "IO error: {}", "Input error: {}" or "Invalid response: {}" with the error's text.
std::string describe_printer_error(const PrinterError& error);

// One open USB printer: the claimed interface and the two bulk endpoints. Move-only;
// destroying it releases the interface and closes the device.
class PrinterConnection {
 public:
  PrinterConnection(std::unique_ptr<platform::usb::OpenedDevice> device,
                    std::uint8_t interface_number, std::uint16_t vendor_id,
                    std::uint16_t product_id, std::uint8_t out_endpoint, std::uint8_t in_endpoint);
  PrinterConnection(PrinterConnection&& other) noexcept;
  PrinterConnection& operator=(PrinterConnection&& other) noexcept;
  ~PrinterConnection();

  std::uint16_t vendor_id() const { return vendor_id_; }
  std::uint16_t product_id() const { return product_id_; }
  std::uint8_t interface_number() const { return interface_number_; }
  std::uint8_t out_endpoint() const { return out_endpoint_; }
  std::uint8_t in_endpoint() const { return in_endpoint_; }
  platform::usb::OpenedDevice& device() { return *device_; }

 private:
  void release();

  std::unique_ptr<platform::usb::OpenedDevice> device_;
  std::uint8_t interface_number_ = 0;
  std::uint16_t vendor_id_ = 0;
  std::uint16_t product_id_ = 0;
  std::uint8_t out_endpoint_ = 0;
  std::uint8_t in_endpoint_ = 0;
};

// Opens the first listed device with both ids, finds the bulk OUT and IN endpoints of the
// first interface of its active configuration and claims the first interface the host
// lists. Every failure is an input/output error.
std::expected<PrinterConnection, PrinterError> open_usb_printer_driver(platform::usb::UsbHost& host,
                                                                       std::uint16_t vendor_id,
                                                                       std::uint16_t product_id);
// The same on `platform::usb::system_usb_host()`.
std::expected<PrinterConnection, PrinterError> open_usb_printer_driver(std::uint16_t vendor_id,
                                                                       std::uint16_t product_id);

enum class Justify : std::uint8_t { Left = 0, Center = 1, Right = 2 };
enum class QrModel : std::uint8_t { Model1 = 0x31, Model2 = 0x32 };
enum class QrErrorCorrection : std::uint8_t { L = 0x30, M = 0x31, Q = 0x32, H = 0x33 };

// The longest QR code data accepted, in bytes.
inline constexpr std::size_t QR_CODE_MAX_DATA = 7089;

// The printer object of one printing command: the connection, the queue of commands and the
// current character table.
class PrinterObject {
 public:
  explicit PrinterObject(PrinterConnection connection);

  PrinterConnection& connection() { return connection_; }
  const CharacterTable* character_table() const { return table_; }

  // The queued commands, in queue order, each the bytes of its one transfer.
  std::size_t queued_count() const { return command_ends_.size(); }
  std::span<const std::uint8_t> queued_command(std::size_t index) const;
  std::vector<std::vector<std::uint8_t>> queued_commands() const;

  // Appending to the queue (used by the printer_* operations).
  void append(std::span<const std::uint8_t> bytes);
  void append(std::initializer_list<std::uint8_t> bytes);
  void append_text(std::string_view utf8);
  void end_command();
  void queue(std::initializer_list<std::uint8_t> bytes);
  void clear_queue();
  void set_character_table(const CharacterTable& table);

  // Style state, as the builder tracks it; never sent on its own.
  bool bold = false;
  Justify justify = Justify::Left;
  std::uint8_t width = 1;
  std::uint8_t height = 1;

 private:
  PrinterConnection connection_;
  // The queue: every command's bytes joined in one buffer, each command ending at its offset.
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> command_ends_;
  const CharacterTable* table_ = nullptr;
  std::optional<CharacterEncoder> encoder_;
};

// An empty queue and no character table.
PrinterObject new_printer(PrinterConnection connection);

// Each queues one command (printer_writeln two: the text, then a line feed), except as noted.
// A failing operation queues nothing and leaves the printer object as it was.
std::expected<void, PrinterError> printer_init(PrinterObject& printer);  // 1B 40 [, 1B 74 n]
std::expected<void, PrinterError> printer_page_code(PrinterObject& printer,
                                                    const CharacterTable& table);  // 1B 74 n
std::expected<void, PrinterError> printer_justify(PrinterObject& printer, Justify justify);
std::expected<void, PrinterError> printer_bold(PrinterObject& printer, bool on);
// Width and height 1 to 8: "invalid text_size width: {}" / "invalid text_size height: {}".
std::expected<void, PrinterError> printer_size(PrinterObject& printer, std::uint8_t width,
                                               std::uint8_t height);
std::expected<void, PrinterError> printer_writeln(PrinterObject& printer, std::string_view text);
std::expected<void, PrinterError> printer_feed(PrinterObject& printer);
// "QR code data is too long ({}), its length should be smaller than 7090" for 7090 bytes or
// more. A module size above 15 is sent as 15.
std::expected<void, PrinterError> printer_qrcode(PrinterObject& printer, std::string_view data,
                                                 QrModel model, std::uint8_t module_size,
                                                 QrErrorCorrection level);
// Queues the full cut (1D 56 41 00), then sends the queue as printer_print does.
std::expected<void, PrinterError> printer_print_cut(PrinterObject& printer);
// Sends each queued command as one bulk OUT transfer, in order; the first failing transfer
// ends the sending with its text and leaves the queue as it was; after success the queue is
// empty.
std::expected<void, PrinterError> printer_print(PrinterObject& printer);

// The bytes that printer_writeln queues for `text` under `table` (none: plain UTF-8).
std::vector<std::uint8_t> encode_text(std::string_view text, const CharacterTable* table);

}  // namespace tolmi::receipt
