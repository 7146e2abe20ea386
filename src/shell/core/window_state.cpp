/*
 * Saves and restores the main window's size, position and maximised flag as a small JSON file in
 * the app data folder. save_window_state builds a WindowState from the window's queries, dividing
 * the reported size and position by the scale factor, and writes it out. on_main_window_event
 * calls it on resize, move and close request. load_window_state reads the file through
 * read_window_state_text, which takes an object with the field keys or an array in FIELD_KEYS
 * order. On a read failure or an out-of-range value it falls back to defaults. Neither load nor
 * save reports file errors to its caller.
 */
#include "shell/core/window_state.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/json/json.hpp"

namespace tolmi::shell {
namespace {

namespace json = platform::json;

// The index of each key drives read_field and the required-field check: 0 width, 1 height, 2 x, 3
// y, 4 maximized. The array form must follow this order.
constexpr std::array<std::string_view, 5> FIELD_KEYS = {"width", "height", "x", "y", "maximized"};
constexpr std::string_view EXPECTED_TYPE = "struct WindowState";

// JSON null becomes an empty optional. Any other value must read as a number.
std::expected<std::optional<double>, std::string> read_optional_f64(const json::Value& value) {
  if (value.is_null()) return std::optional<double>{};
  auto number = json::read_f64_value(value);
  if (!number) return std::unexpected(number.error());
  return std::optional<double>{*number};
}

// Reads one field by its index in FIELD_KEYS into `state`.
std::expected<void, std::string> read_field(std::size_t index, const json::Value& value,
                                            WindowState& state) {
  switch (index) {
    case 0:
    case 1: {
      auto number = json::read_f64_value(value);
      if (!number) return std::unexpected(number.error());
      (index == 0 ? state.width : state.height) = *number;
      return {};
    }
    case 2:
    case 3: {
      auto number = read_optional_f64(value);
      if (!number) return std::unexpected(number.error());
      (index == 2 ? state.x : state.y) = *number;
      return {};
    }
    // Index 4 lands here. Callers pass only indexes below 5, because unknown keys are skipped
    // before read_field.
    default: {
      auto flag = json::read_bool_value(value);
      if (!flag) return std::unexpected(flag.error());
      state.maximized = *flag;
      return {};
    }
  }
}

std::size_t field_index(std::string_view key) {
  for (std::size_t i = 0; i < FIELD_KEYS.size(); ++i) {
    if (FIELD_KEYS[i] == key) return i;
  }
  // Returning FIELD_KEYS.size(), which is 5, marks an unknown key.
  return FIELD_KEYS.size();
}

std::expected<std::string, std::string> read_file_to_string(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::unexpected(std::string("cannot open ") + path.string());
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  // fread returns 0 both at end of file and on an error; ferror tells the two apart, so an empty
  // file reads as empty text.
  if (std::ferror(file.get())) return std::unexpected(std::string("cannot read ") + path.string());
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                       &std::fclose);
  // Nothing is reported when the file cannot be opened, because save_window_state has no error
  // path.
  if (!file) return;
  std::fwrite(text.data(), 1, text.size(), file.get());
}

std::string format_optional(const std::optional<double>& value) {
  // An unset coordinate is written as JSON null, which read_optional_f64 turns back into an empty
  // optional.
  return value ? json::format_double(*value) : std::string("null");
}

}  // namespace

std::optional<std::filesystem::path> window_state_path(const AppDataFolder& app) {
  auto dir = app.app_data_dir();
  // With no app data directory there is no file path: load then uses defaults and save does
  // nothing.
  if (!dir) return std::nullopt;
  return *dir / WINDOW_STATE_FILE_NAME;
}

std::string write_window_state_text(const WindowState& state) {
  std::string text = "{\n";
  text += "  \"width\": " + json::format_double(state.width) + ",\n";
  text += "  \"height\": " + json::format_double(state.height) + ",\n";
  text += "  \"x\": " + format_optional(state.x) + ",\n";
  text += "  \"y\": " + format_optional(state.y) + ",\n";
  text += std::string("  \"maximized\": ") + (state.maximized ? "true" : "false") + "\n";
  text += "}";
  return text;
}

std::expected<WindowState, std::string> read_window_state_text(std::string_view text) {
  // read_record_text decides between object and array form. In array form the entries are used
  // only by position, through their second member.
  auto record = json::read_record_text(text, FIELD_KEYS, EXPECTED_TYPE);
  if (!record) return std::unexpected(record.error());

  WindowState state;
  if (record->is_array) {
    // Faults come in element order; a short array fails where the missing element is met.
    for (std::size_t i = 0; i < FIELD_KEYS.size(); ++i) {
      if (i >= record->entries.size()) {
        // For example, a 3-element array reads width, height and x, then fails at index 3 with
        // "invalid length 3, expected struct WindowState with 5 elements". This loop never reads
        // elements past the fifth.
        return std::unexpected("invalid length " + std::to_string(record->entries.size()) +
                               ", expected struct WindowState with 5 elements");
      }
      auto read = read_field(i, record->entries[i].second, state);
      if (!read) return std::unexpected(read.error());
    }
    return state;
  }

  std::array<bool, FIELD_KEYS.size()> seen{};
  for (const auto& [key, value] : record->entries) {
    const std::size_t index = field_index(key);
    if (index == FIELD_KEYS.size()) continue;  // read_record_text keeps only field keys
    auto read = read_field(index, value, state);
    if (!read) return std::unexpected(read.error());
    // If a key appears twice in entries, the later value wins.
    seen[index] = true;
  }
  // `x` and `y` are optional; the other three are required.
  for (std::size_t index : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    if (!seen[index]) {
      // For example, {"width": 800, "maximized": false} fails with "missing field `height`",
      // because index 1 is checked before index 4.
      return std::unexpected("missing field `" + std::string(FIELD_KEYS[index]) + "`");
    }
  }
  return state;
}

std::expected<WindowState, std::string> read_window_state_file(const std::filesystem::path& path) {
  auto text = read_file_to_string(path);
  if (!text) return std::unexpected(text.error());
  return read_window_state_text(*text);
}

WindowState load_window_state(const AppDataFolder& app) {
  auto path = window_state_path(app);
  if (!path) return WindowState{};
  auto read = read_window_state_file(*path);
  if (!read) return WindowState{};
  WindowState state = *read;
  // A size below the minimum is replaced by the default, not by the minimum.
  if (state.width < MIN_WINDOW_WIDTH) state.width = DEFAULT_WINDOW_WIDTH;
  if (state.height < MIN_WINDOW_HEIGHT) state.height = DEFAULT_WINDOW_HEIGHT;
  // The position is dropped as a pair when either coordinate exceeds MAX_WINDOW_COORDINATE in
  // absolute value. A lone x or y is kept as read, unchecked.
  if (state.x && state.y &&
      (std::fabs(*state.y) > MAX_WINDOW_COORDINATE ||
       std::fabs(*state.x) > MAX_WINDOW_COORDINATE)) {
    state.x.reset();
    state.y.reset();
  }
  return state;
}

void save_window_state(const WindowQueries& window) {
  auto path = window_state_path(window);
  if (!path) return;
  // A missing scale factor counts as 1.0, so sizes are then stored as reported.
  const double scale = window.scale_factor().value_or(1.0);
  const bool maximized = window.is_maximized().value_or(false);

  WindowState state;
  if (maximized) {
    // Keep the size and position the window had before it was maximised. The size and the
    // position come from two separate reads of the stored file.
    if (auto stored = read_window_state_file(*path)) {
      state.width = stored->width;
      state.height = stored->height;
    }
    if (auto stored = read_window_state_file(*path)) {
      state.x = stored->x;
      state.y = stored->y;
    }
    state.maximized = true;
  } else {
    auto size = window.inner_size();
    // Without an inner size nothing is saved, and the previous file stays as it was.
    if (!size) return;
    // For example, an inner width of 1600 at scale 2.0 is stored as 800.
    state.width = static_cast<double>(size->width) / scale;
    state.height = static_cast<double>(size->height) / scale;
    // A failed position query leaves x and y empty, so they are written as null.
    if (auto position = window.outer_position()) {
      state.x = static_cast<double>(position->x) / scale;
      state.y = static_cast<double>(position->y) / scale;
    }
    state.maximized = false;
  }

  std::error_code ignored;
  // Errors are ignored here. If the directory still does not exist, write_file's open fails and
  // nothing is saved.
  std::filesystem::create_directories(path->parent_path(), ignored);
  write_file(*path, write_window_state_text(state));
}

void on_main_window_event(const platform::page::WindowEvent& event, const WindowQueries& window) {
  using Kind = platform::page::WindowEventKind;
  switch (event.kind) {
    // Resizes, moves and the close request each rewrite the file at once. The other event kinds
    // leave it as it is.
    case Kind::resized:
    case Kind::moved:
    case Kind::close_requested:
      save_window_state(window);
      return;
    case Kind::destroyed:
    case Kind::focused:
    case Kind::scale_factor_changed:
    case Kind::theme_changed:
      return;
  }
}

}  // namespace tolmi::shell
