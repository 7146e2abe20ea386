#pragma once
// The path plugin's operations on POSIX path texts. No file system access except `resolve`,
// which starts from the current folder, and the base folders of `resolve_directory`.
//  - normalize: "." and empty segments dropped, ".." takes the segment before it away (above
//    the root it is dropped; at the start of a relative path it stays); a trailing "/" kept;
//    the empty path gives ".".
//  - join: the non-empty parts joined with "/", then normalised; no parts give ".".
//  - resolve: from the last part backwards until one is absolute, the current folder in front
//    when none is; normalised, without a trailing "/".
//  - dirname: everything before the last segment, trailing "/" ignored; "." when there is
//    none, "/" for the root.
//  - basename: the last segment, trailing "/" ignored ("/" for the root); `suffix` is removed
//    from it when the segment ends with it and is not the suffix itself (basename(1)).
//  - extname: from the last "." of the last segment that follows a character other than "."
//    ("a.b.c" gives ".c", "a." gives "."); "" when there is none (".bashrc", "..").
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/app_context.hpp"

namespace tolmi::platform::webview {

std::string path_normalize(std::string_view path);
std::string path_join(std::span<const std::string> parts);
std::string path_resolve(std::span<const std::string> parts, std::string_view current_folder);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path, std::optional<std::string_view> suffix = {});
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

// The folder a base-directory name stands for: "AppData", "AppLocalData", "AppConfig",
// "AppCache", "AppLog" (under the bundle identifier), "Data", "LocalData", "Config", "Cache",
// "Home", "Temp", "Runtime", "Desktop", "Document", "Download", "Picture", "Music", "Video",
// "Public", "Template". Fails for any other name and when the system has no such folder.
std::expected<std::string, std::string> base_directory(std::string_view name,
                                                       std::string_view identifier);

}  // namespace tolmi::platform::webview
