// The built-in plugins that need no window: path, event, app, resources, image and menu, and
// the list of all built-in plugins in registration order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/permission_sets.hpp"
#include "platform/webview/app_core.hpp"
#include "platform/webview/path_commands.hpp"
#include "platform/webview/plugin_arguments.hpp"

namespace tolmi::platform::webview::detail {

// Declared here so that builtin_plugins can list them between event and app.
Plugin window_plugin();
Plugin webview_plugin();

namespace {

using Answer = std::expected<json::Value, std::string>;

// g_get_current_dir hands back a new string, which is copied and then freed.
std::string current_folder() {
  char* folder = g_get_current_dir();
  std::string text = folder;
  g_free(folder);
  return text;
}

// --- path -----------------------------------------------------------------------------------

// Applies `operation` to the argument read under `key`, or passes the argument error on.
template <typename Argument, typename Operation>
Answer with_argument(const std::expected<Argument, std::string>& argument, Operation operation) {
  // The argument's error text goes through unchanged. The operation's result is wrapped as a JSON
  // value.
  if (!argument) return std::unexpected(argument.error());
  return json::Value(operation(*argument));
}

// Every branch reads its arguments by key through the argument readers, whose error texts are what
// a rejected call is answered with.
Answer path_command(std::string_view command, const CommandCall& call, const AppCore& app) {
  // Every text of these commands is a path or a piece of one.
  auto text = [&](std::string_view key) { return system_text_argument(call, command, key); };
  auto list = [&](std::string_view key) { return system_text_list_argument(call, command, key); };
  using Parts = std::vector<std::string>;
  if (command == "normalize")
    return with_argument(text("path"), [](auto& p) { return path_normalize(p); });
  if (command == "dirname")
    return with_argument(text("path"), [](auto& p) { return path_dirname(p); });
  if (command == "extname")
    return with_argument(text("path"), [](auto& p) { return path_extname(p); });
  if (command == "is_absolute") {
    return with_argument(text("path"), [](auto& p) { return path_is_absolute(p); });
  }
  if (command == "basename") {
    auto path = text("path");
    if (!path) return std::unexpected(path.error());
    std::optional<std::string> suffix;
    // "ext" is optional. Only when it is present is it read and checked as text, so an absent ext
    // means no suffix, while a present ext that is not text is refused.
    if (optional_argument(call, "ext") != nullptr) {
      auto ext = text("ext");
      if (!ext) return std::unexpected(ext.error());
      suffix = *ext;
    }
    return json::Value(path_basename(*path, suffix));
  }
  if (command == "join")
    return with_argument(list("paths"), [](const Parts& p) { return path_join(p); });
  if (command == "resolve") {
    // current_folder is read again on each call, so resolve follows the process's current folder
    // at the time of the call.
    return with_argument(list("paths"),
                         [](const Parts& p) { return path_resolve(p, current_folder()); });
  }
  // resolve_directory
  auto directory = text("directory");
  if (!directory) return std::unexpected(directory.error());
  // The base folder depends on the application's identifier. If base_directory fails, its error
  // text is the answer.
  auto base = base_directory(*directory, app.context.config.identity.identifier);
  if (!base) return std::unexpected(base.error());
  // Without "path", the base folder itself is the answer.
  if (optional_argument(call, "path") == nullptr) return json::Value(*base);
  auto path = text("path");
  if (!path) return std::unexpected(path.error());
  // Only a relative path is joined under the base folder; an absolute one is refused before any
  // join.
  if (path_is_absolute(*path)) {
    return std::unexpected(
        argument_error(command, "path", "the path must be relative to the folder"));
  }
  return json::Value(path_join(std::array<std::string, 2>{*base, *path}));
}

// These names must match the branches of path_command: a listed name that no earlier branch
// matches falls through to resolve_directory.
constexpr std::array<std::string_view, 8> PATH_COMMANDS{
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};

// This is a linear search, over lists of at most eight names here.
bool one_of(std::span<const std::string_view> names, std::string_view name) {
  for (auto candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

Plugin path_plugin() {
  return {"path",
          [](const PluginCall& plugin_call, CommandCall& call, const ApplicationHandle& app) {
            // Returning false tells the caller this plugin has no such command. Returning true
            // means the call has been answered here.
            if (!one_of(PATH_COMMANDS, plugin_call.command)) return false;
            answer(call, path_command(plugin_call.command, call, *app.core()));
            return true;
          },
          {}};
}

// --- event ----------------------------------------------------------------------------------

// The target of emit_to: a label, or an object with a "label" (kind "Any" reaches every window).
std::expected<std::optional<std::string>, std::string> event_target(const CommandCall& call,
                                                                    std::string_view command) {
  // An absent target gives required_argument's error.
  auto target = required_argument(call, command, "target");
  if (!target) return std::unexpected(target.error());
  const json::Value& value = **target;
  // A string is a window label. An object with kind "Any" gives an empty optional, meaning every
  // window; kind is checked before label, so {"kind":"Any","label":"x"} still reaches every
  // window.
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  if (value.is_object()) {
    auto kind = value.find("kind");
    if (kind != value.end() && kind->is_string() && kind->get<std::string>() == "Any") {
      return std::optional<std::string>();
    }
    auto label = value.find("label");
    if (label != value.end() && label->is_string()) {
      return std::optional<std::string>(label->get<std::string>());
    }
  }
  // The error shows the rejected value as JSON, so the page sees what it sent.
  return std::unexpected(argument_error(
      command, "target",
      "invalid type: " + json::render_value(value) + ", expected a label or an event target"));
}

std::expected<std::string, std::string> event_name_argument(const CommandCall& call,
                                                            std::string_view command) {
  // The name is checked by check_event_name; its refusal text is wrapped as an argument error for
  // "event".
  auto name = string_argument(call, command, "event");
  if (!name) return name;
  if (auto checked = check_event_name(*name); !checked) {
    return std::unexpected(argument_error(command, "event", checked.error().text));
  }
  return name;
}

std::string payload_text(const CommandCall& call) {
  const json::Value* payload = optional_argument(call, "payload");
  // An absent payload is sent as the JSON text null; any other payload is sent as compact JSON.
  return payload == nullptr ? "null" : json::write_compact(*payload);
}

// Listeners are kept for the latest documents of a window only.
constexpr std::size_t LISTENER_DOCUMENTS = 4;

// Moves `document` to the newest place. When a fifth distinct document arrives, the oldest is
// forgotten along with its listeners. Given A,B,C,D, a new listen from A gives B,C,D,A and drops
// nothing; a listen from E then drops B and B's listeners.
void remember_document(WindowCore& window, std::string_view document) {
  auto& documents = window.listener_documents;
  std::erase(documents, document);
  documents.emplace_back(document);
  if (documents.size() <= LISTENER_DOCUMENTS) return;
  // The name is copied because erasing the front would leave a reference to it dangling.
  const std::string oldest = documents.front();
  documents.erase(documents.begin());
  std::erase_if(window.listeners,
                [&](const Listener& listener) { return listener.document == oldest; });
}

// Passed to deliver_page_event as the test that picks the target windows by label.
bool window_has_label(const WindowCore& window, std::string_view label) {
  return window.label == label;
}

Answer event_command(std::string_view command, const CommandCall& call, std::string_view document,
                     AppCore& app) {
  // The event name is checked for all four commands, unlisten included, before anything else.
  auto name = event_name_argument(call, command);
  if (!name) return std::unexpected(name.error());
  // emit and emit_to with an "Any" target both reach every window.
  if (command == "emit") {
    deliver_page_event(app, *name, payload_text(call));
    return json::Value(nullptr);
  }
  if (command == "emit_to") {
    auto target = event_target(call, command);
    if (!target) return std::unexpected(target.error());
    if (*target) {
      deliver_page_event(app, *name, payload_text(call), **target, window_has_label);
    } else {
      deliver_page_event(app, *name, payload_text(call));
    }
    return json::Value(nullptr);
  }
  // listen and unlisten act on the calling window, found by label. If no open window has that
  // label, the call is answered with the window-closed error.
  WindowCore* window = nullptr;
  for (const auto& open : app.windows) {
    if (open->label == call.window_label) window = open.get();
  }
  if (window == nullptr) return std::unexpected(window_closed_error(call.window_label).text);
  if (command == "listen") {
    auto id = unsigned_argument(call, command, "handler");
    if (!id) return std::unexpected(id.error());
    // The document is remembered before the listener is added. If this evicts an older document,
    // the listener being added is never touched.
    remember_document(*window, document);
    window->listeners.push_back({std::string(document), *name, *id});
    // The answer is the page's own handler id, which unlisten later passes back as "eventId".
    return json::Value(*id);
  }
  // unlisten
  auto id = unsigned_argument(call, command, "eventId");
  if (!id) return std::unexpected(id.error());
  // Only a listener with the same document, event and id is removed. If none matches, the answer
  // is still null, with no error.
  std::erase_if(window->listeners, [&](const Listener& listener) {
    return listener.document == document && listener.event == *name && listener.id == *id;
  });
  return json::Value(nullptr);
}

constexpr std::array<std::string_view, 4> EVENT_COMMANDS{"emit", "emit_to", "listen", "unlisten"};

Plugin event_plugin() {
  return {"event",
          [](const PluginCall& plugin_call, CommandCall& call, const ApplicationHandle& app) {
            if (!one_of(EVENT_COMMANDS, plugin_call.command)) return false;
            answer(call,
                   event_command(plugin_call.command, call, plugin_call.document, *app.core()));
            return true;
          },
          {}};
}

// --- app ------------------------------------------------------------------------------------

Plugin app_plugin() {
  return {"app",
          [](const PluginCall& plugin_call, CommandCall& call, const ApplicationHandle& app) {
            // Every answer here comes from the configured identity, except the shell version,
            // which is the constant SHELL_VERSION.
            const auto& identity = app.core()->context.config.identity;
            const std::string_view command = plugin_call.command;
            if (command == "version") {
              answer(call, json::Value(identity.version));
            } else if (command == "name") {
              answer(call, json::Value(identity.product_name));
            } else if (command == "identifier") {
              answer(call, json::Value(identity.identifier));
            } else if (command == config::SHELL_VERSION_COMMAND) {
              answer(call, json::Value(std::string(SHELL_VERSION)));
            } else if (command == "bundle_type") {
              // The program runs from its install folder, not from a package format of the
              // shell's own: there is no bundle type to report.
              answer(call, json::Value(nullptr));
            } else if (command == "register_listener" || command == "remove_listener") {
              // These two commands are rejected as not supported. Any other name returns false, so
              // the app plugin claims no other command.
              call.responder.reject(not_supported_text(call.name));
            } else {
              return false;
            }
            return true;
          },
          {}};
}

// --- resources and image --------------------------------------------------------------------

json::Value image_size(const ImageResource& image) {
  // Answered as {"width": w, "height": h} in pixels.
  json::Value size = json::Value::object();
  size["width"] = image.width;
  size["height"] = image.height;
  return size;
}

std::expected<ImageResource, std::string> decode_image(GdkPixbuf* pixbuf) {
  // FALSE leaves every colour opaque. The copy has four bytes per pixel, whatever channels the
  // source had.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (rgba == nullptr) return std::unexpected(std::string("the image cannot be converted to RGBA"));
  ImageResource image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  // Rows may be wider than width×4 bytes, so each row is copied at its own offset and the padding
  // is left out; a 3-pixel row copies 12 bytes.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // The product is taken in size_t, so a large width×height does not wrap in 32 bits.
  image.rgba.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const guint8* line = pixels + static_cast<std::size_t>(row) * stride;
    image.rgba.insert(image.rgba.end(), line, line + std::size_t{image.width} * 4);
  }
  g_object_unref(rgba);
  return image;
}

std::expected<ImageResource, std::string> image_from_bytes(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  std::expected<ImageResource, std::string> image = std::unexpected(std::string());
  // A loader that closes without error but yields no pixbuf is answered "no image data".
  if (ok && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr) {
    image = decode_image(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    image = std::unexpected(std::string("the image cannot be decoded: ") +
                            (error != nullptr ? error->message : "no image data"));
  }
  // The error is freed only after its message has been copied into the answer text.
  if (error != nullptr) g_error_free(error);
  g_object_unref(loader);
  return image;
}

// "the image cannot be read: " and GLib's own form of a file error, so that every failure to
// get at the file reads alike ("Failed to open file “/x”: No such file or directory").
std::string file_error(const char* what, const std::string& path, const char* reason) {
  // The display name shows a file name whose bytes are not UTF-8 in readable form; it is freed
  // once it has been copied.
  char* name = g_filename_display_name(path.c_str());
  std::string text =
      std::string("the image cannot be read: ") + what + " “" + name + "”: " + reason;
  g_free(name);
  return text;
}

// "File too large (more than 16 MiB)": the system's text for the reason, and the limit.
std::string too_large_reason() {
  // The shift turns bytes into MiB: a limit of 16777216 bytes gives 16.
  return std::string(g_strerror(EFBIG)) + " (more than " + std::to_string(IMAGE_FILE_LIMIT >> 20) +
         " MiB)";
}

// Opens only a regular file, and never waits on the open: a FIFO with no writer, a device or
// a folder is refused at once instead of blocking the UI thread. The bytes are read from the
// descriptor that was checked, so the path cannot turn into something else between the check
// and the read. A file larger than IMAGE_FILE_LIMIT is refused before anything is read, and
// the read stops past the limit whatever size the file claims (a file under /proc says 0 and
// may never end).
std::expected<ImageResource, std::string> image_from_path(const std::string& path) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once. O_NOCTTY keeps a terminal
  // from becoming the controlling one. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(file_error("Failed to open file", path, g_strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved first because close may change it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(file_error("Failed to open file", path, g_strerror(error)));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(file_error("Failed to open file", path, "Not a regular file"));
  }
  // Only when the file's own size already exceeds the limit does the refusal come here, before
  // anything is read.
  if (static_cast<std::uintmax_t>(info.st_size) > IMAGE_FILE_LIMIT) {
    ::close(fd);
    return std::unexpected(
        file_error("Failed to read from file", path, too_large_reason().c_str()));
  }
  // A regular file never blocks; reading it plainly spares a retry loop for EAGAIN.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<std::uint8_t> bytes;
  // Reserved from st_size, which is below the limit here; it is 0 for files that report no size.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  // Whole chunks are asked for even at the limit, so the read goes at most one chunk past
  // it: some files under /proc refuse a read whose length is not a multiple of their record
  // size (/proc/self/pagemap: 8 bytes), and a read of one byte more would fail there.
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // The test is written as limit minus size so it cannot overflow. A file of exactly the limit
      // is accepted, and any byte past it is refused.
      if (static_cast<std::size_t>(n) > IMAGE_FILE_LIMIT - bytes.size()) {
        ::close(fd);
        return std::unexpected(
            file_error("Failed to read from file", path, too_large_reason().c_str()));
      }
      bytes.insert(bytes.end(), chunk, chunk + n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(file_error("Failed to read from file", path, g_strerror(error)));
    }
  }
  ::close(fd);
  // The descriptor is closed before decoding starts.
  return image_from_bytes(bytes);
}

Answer add_image(AppCore& app, std::expected<ImageResource, std::string> image) {
  if (!image) return std::unexpected(image.error());
  // Ids come from a counter that only grows, so a closed id is never handed out again. A failed
  // image returns above and takes no id.
  const std::uint64_t id = app.next_resource_id++;
  app.resources.emplace(id, std::move(*image));
  return json::Value(id);
}

std::expected<ImageResource*, std::string> find_image(AppCore& app, const CommandCall& call,
                                                      std::string_view command) {
  auto id = unsigned_argument(call, command, "rid");
  if (!id) return std::unexpected(id.error());
  auto found = app.resources.find(*id);
  if (found == app.resources.end()) {
    // An unknown or already closed id is answered with this text.
    return std::unexpected("resource id " + std::to_string(*id) + " is invalid");
  }
  return &found->second;
}

Answer image_command(std::string_view command, const CommandCall& call, AppCore& app) {
  if (command == "new") {
    auto rgba = bytes_argument(call, command, "rgba");
    if (!rgba) return std::unexpected(rgba.error());
    auto width = unsigned_argument(call, command, "width");
    if (!width) return std::unexpected(width.error());
    auto height = unsigned_argument(call, command, "height");
    if (!height) return std::unexpected(height.error());
    // Width and height are each capped at 65535 before the product is taken, thanks to the
    // short-circuit. A 2×3 image needs exactly 24 bytes; a width of 0 with empty rgba is accepted.
    if (*width > 65535 || *height > 65535 || rgba->size() != *width * *height * 4) {
      return std::unexpected(
          argument_error(command, "rgba", "expected width x height x 4 bytes of RGBA pixels"));
    }
    return add_image(app, ImageResource{std::move(*rgba), static_cast<std::uint32_t>(*width),
                                        static_cast<std::uint32_t>(*height)});
  }
  if (command == "from_bytes") {
    auto bytes = bytes_argument(call, command, "bytes");
    if (!bytes) return std::unexpected(bytes.error());
    return add_image(app, image_from_bytes(*bytes));
  }
  if (command == "from_path") {
    auto path = system_text_argument(call, command, "path");
    if (!path) return std::unexpected(path.error());
    return add_image(app, image_from_path(*path));
  }
  // Only size and rgba are left here, and both take a resource id "rid".
  auto image = find_image(app, call, command);
  if (!image) return std::unexpected(image.error());
  if (command == "size") return image_size(**image);
  // rgba
  json::Value bytes = json::Value::array();
  // Each byte becomes its own JSON number, so a w×h image answers with 4·w·h numbers.
  for (auto byte : (*image)->rgba) bytes.push_back(byte);
  return bytes;
}

constexpr std::array<std::string_view, 5> IMAGE_COMMANDS{"from_bytes", "from_path", "new", "rgba",
                                                         "size"};

Plugin image_plugin() {
  return {"image",
          [](const PluginCall& plugin_call, CommandCall& call, const ApplicationHandle& app) {
            if (!one_of(IMAGE_COMMANDS, plugin_call.command)) return false;
            answer(call, image_command(plugin_call.command, call, *app.core()));
            return true;
          },
          {}};
}

Plugin resources_plugin() {
  return {"resources",
          [](const PluginCall& plugin_call, CommandCall& call, const ApplicationHandle& app) {
            // close is this plugin's only command; any other name returns false.
            if (plugin_call.command != "close") return false;
            AppCore& core = *app.core();
            auto image = find_image(core, call, plugin_call.command);
            if (!image) {
              call.responder.reject(image.error());
              return true;
            }
            // The entry is erased by the address of the image it holds, which removes exactly that
            // id and leaves every other id valid.
            std::erase_if(core.resources,
                          [&](const auto& entry) { return &entry.second == *image; });
            call.responder.resolve_json("null");
            return true;
          },
          {}};
}

// --- menu -----------------------------------------------------------------------------------

// The program has no menus, and this shell builds none: every menu command says so.

Plugin menu_plugin() {
  return {"menu",
          [](const PluginCall& plugin_call, CommandCall& call, const ApplicationHandle&) {
            // Claims exactly the names listed for "core:menu", and answers each of them with the
            // not-supported text.
            if (!one_of(config::manifest_commands("core:menu"), plugin_call.command)) return false;
            call.responder.reject(not_supported_text(call.name));
            return true;
          },
          {}};
}

}  // namespace

// Plugins are registered in this order: path, event, window, webview, app, resources, image, menu.
std::vector<Plugin> builtin_plugins() {
  std::vector<Plugin> plugins;
  plugins.push_back(path_plugin());
  plugins.push_back(event_plugin());
  plugins.push_back(window_plugin());
  plugins.push_back(webview_plugin());
  plugins.push_back(app_plugin());
  plugins.push_back(resources_plugin());
  plugins.push_back(image_plugin());
  plugins.push_back(menu_plugin());
  return plugins;
}

}  // namespace tolmi::platform::webview::detail
