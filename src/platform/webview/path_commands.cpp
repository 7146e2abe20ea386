/*
 * Does the path plugin's work on POSIX path texts and maps base-directory names to the user's
 * folders through GLib. normalized_segments is the shared core: normalize and resolve give it a
 * path and whether ".." may climb above the start, then add back the leading "/" and, for
 * normalize, the trailing one, while join goes through normalize. dirname, basename and extname
 * use the trailing-slash and last-segment helpers and touch no folder. base_directory finds its
 * name in BASE_DIRECTORIES, asks system_folder for the GLib folder, appends the identifier and
 * subfolder the row calls for, and normalises the result.
 */
#include "platform/webview/path_commands.hpp"

#include <array>
#include <vector>

#include <glib.h>

namespace tolmi::platform::webview {
namespace {

// The segments of `path` with "." and empty ones dropped and ".." applied.
std::string normalized_segments(std::string_view path, bool allow_above_root) {
  // Views into `path`, so they are valid only while the caller's text lives.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The `<=` lets the part after the last "/" be read: once no slash is left, end is the size and
  // start moves one past it, which ends the loop. E.g. "a//b/" yields "a", "", "b", "" and the
  // empty ones are skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." cancels the segment before it unless that is itself a kept "..": with
      // allow_above_root, "a/../../b" gives "../b"; without it the second ".." is dropped and the
      // result is "b".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (allow_above_root) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  // Joined with no leading or trailing "/"; the callers add those back, and an empty result means
  // nothing was left.
  std::string result;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) result += '/';
    result += segments[i];
  }
  return result;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view last_segment(std::string_view path) {
  path = without_trailing_slashes(path);
  // The root has no last segment; an empty path gives an empty one too, since rfind finds nothing
  // and the empty text comes back.
  if (path == "/") return {};
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

enum class Folder { data, config, cache, home, temp, runtime, special };

// One row per base-directory name: the GLib folder it starts from, whether the bundle identifier
// follows, and a subfolder after that. `special` is read only for Folder::special rows.
struct BaseDirectory {
  std::string_view name;
  Folder folder;
  bool under_identifier;
  GUserDirectory special;
  std::string_view subfolder;
};

constexpr std::array<BaseDirectory, 20> BASE_DIRECTORIES{{
    {"AppData", Folder::data, true, G_USER_DIRECTORY_DESKTOP, ""},
    {"AppLocalData", Folder::data, true, G_USER_DIRECTORY_DESKTOP, ""},
    {"AppConfig", Folder::config, true, G_USER_DIRECTORY_DESKTOP, ""},
    {"AppCache", Folder::cache, true, G_USER_DIRECTORY_DESKTOP, ""},
    {"AppLog", Folder::data, true, G_USER_DIRECTORY_DESKTOP, "logs"},
    {"Data", Folder::data, false, G_USER_DIRECTORY_DESKTOP, ""},
    {"LocalData", Folder::data, false, G_USER_DIRECTORY_DESKTOP, ""},
    {"Config", Folder::config, false, G_USER_DIRECTORY_DESKTOP, ""},
    {"Cache", Folder::cache, false, G_USER_DIRECTORY_DESKTOP, ""},
    {"Home", Folder::home, false, G_USER_DIRECTORY_DESKTOP, ""},
    {"Temp", Folder::temp, false, G_USER_DIRECTORY_DESKTOP, ""},
    {"Runtime", Folder::runtime, false, G_USER_DIRECTORY_DESKTOP, ""},
    {"Desktop", Folder::special, false, G_USER_DIRECTORY_DESKTOP, ""},
    {"Document", Folder::special, false, G_USER_DIRECTORY_DOCUMENTS, ""},
    {"Download", Folder::special, false, G_USER_DIRECTORY_DOWNLOAD, ""},
    {"Picture", Folder::special, false, G_USER_DIRECTORY_PICTURES, ""},
    {"Music", Folder::special, false, G_USER_DIRECTORY_MUSIC, ""},
    {"Video", Folder::special, false, G_USER_DIRECTORY_VIDEOS, ""},
    {"Public", Folder::special, false, G_USER_DIRECTORY_PUBLIC_SHARE, ""},
    {"Template", Folder::special, false, G_USER_DIRECTORY_TEMPLATES, ""},
}};

// For special folders GLib can give null; base_directory treats null and empty alike as a missing
// folder.
const char* system_folder(const BaseDirectory& base) {
  switch (base.folder) {
    case Folder::data:
      return g_get_user_data_dir();
    case Folder::config:
      return g_get_user_config_dir();
    case Folder::cache:
      return g_get_user_cache_dir();
    case Folder::home:
      return g_get_home_dir();
    case Folder::temp:
      return g_get_tmp_dir();
    case Folder::runtime:
      return g_get_user_runtime_dir();
    case Folder::special:
      return g_get_user_special_dir(base.special);
  }
  return nullptr;
}

}  // namespace

std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  // Absolute paths cannot climb above the root, so "/../a" gives "/a", while relative ones keep
  // leading "..". E.g. "a/./b/../c/" gives "a/c/", "/.." gives "/", and "./" gives "./" so a
  // trailing slash survives even when nothing else does.
  std::string result = normalized_segments(path, !absolute);
  if (result.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  if (trailing) result += '/';
  return absolute ? "/" + result : result;
}

std::string path_join(std::span<const std::string> parts) {
  std::string joined;
  for (const auto& part : parts) {
    // Empty parts add no slash; a later absolute part does not restart the path, so {"a", "/b"}
    // joins to "a//b" and normalises to "a/b".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "." : path_normalize(joined);
}

std::string path_resolve(std::span<const std::string> parts, std::string_view current_folder) {
  std::string resolved;
  bool absolute = false;
  // Walks from the last part back and stops after the first absolute one, so earlier parts are
  // ignored: {"/x", "y", "../z"} builds "/x/y/../z/" and gives "/x/z". The trailing "/" each step
  // leaves is an empty segment that normalized_segments drops.
  for (std::size_t i = parts.size(); i > 0 && !absolute; --i) {
    const std::string& part = parts[i - 1];
    if (part.empty()) continue;
    resolved = part + "/" + resolved;
    absolute = part.front() == '/';
  }
  // With no absolute part the current folder goes in front; only when it starts with "/" is the
  // result absolute, otherwise ".." may stay at its start and an empty result gives ".".
  if (!absolute) {
    resolved = std::string(current_folder) + "/" + resolved;
    absolute = !current_folder.empty() && current_folder.front() == '/';
  }
  std::string result = normalized_segments(resolved, !absolute);
  if (absolute) return "/" + result;
  return result.empty() ? "." : result;
}

std::string path_dirname(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The parent keeps its slash so that stripping the repeated ones works: "/a/b/" gives "/a",
  // "a//b" gives "a", and "/a" or "//a" leave only slashes, which give "/".
  std::string_view parent = without_trailing_slashes(path.substr(0, slash + 1));
  if (parent.find_first_not_of('/') == std::string_view::npos) return "/";
  return std::string(parent);
}

std::string path_basename(std::string_view path, std::optional<std::string_view> suffix) {
  // Only slashes give "/", while the empty path gives "" through last_segment.
  if (!path.empty() && path.find_first_not_of('/') == std::string_view::npos) return "/";
  std::string_view name = last_segment(path);
  // The suffix must be shorter than the name: "a.txt" with ".txt" gives "a", but ".txt" stays
  // whole.
  if (suffix && !suffix->empty() && name.size() > suffix->size() && name.ends_with(*suffix)) {
    name.remove_suffix(suffix->size());
  }
  return std::string(name);
}

std::string path_extname(std::string_view path) {
  std::string_view name = last_segment(path);
  if (name == "..") return "";
  auto dot = name.rfind('.');
  // A dot with only dots before it starts no extension: ".bashrc" and "..b" give "", "a." gives
  // ".", and "..a.b" gives ".b".
  if (dot == std::string_view::npos || name.find_first_not_of('.') > dot) return "";
  return std::string(name.substr(dot));
}

bool path_is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

std::expected<std::string, std::string> base_directory(std::string_view name,
                                                       std::string_view identifier) {
  for (const auto& base : BASE_DIRECTORIES) {
    if (base.name != name) continue;
    const char* folder = system_folder(base);
    if (folder == nullptr || *folder == '\0') {
      return std::unexpected("the " + std::string(name) + " folder is not available");
    }
    std::string path = folder;
    // Appended piece by piece: building "/" + name as a temporary first makes g++ 12 warn
    // (-Wrestrict) about the copy inside operator+ in an optimised build.
    if (base.under_identifier) {
      path += '/';
      path += identifier;
    }
    if (!base.subfolder.empty()) {
      path += '/';
      path += base.subfolder;
    }
    // E.g. "AppLog" with identifier "my.app" and a data folder of "/home/u/.local/share" gives
    // "/home/u/.local/share/my.app/logs"; normalising also collapses doubled slashes and ".."
    // segments that the folder or identifier bring in.
    return path_normalize(path);
  }
  return std::unexpected("unknown base directory `" + std::string(name) + "`");
}

}  // namespace tolmi::platform::webview
