#pragma once
// The web-view shell's built-in permission manifests: for every group of built-in commands a
// page can call, one permission allowing and one denying each command, and a default set of
// permissions granted together. The program never consults them for a decision (the grant
// table alone admits calls); they are held by the shell's permission authority.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace tolmi::config {

// The shell-version command of core:app, which reports the web-view shell's version.
inline constexpr std::string_view SHELL_VERSION_COMMAND = "shell_version";

struct PermissionScope {
  std::optional<std::vector<platform::json::Value>> allow;
  std::optional<std::vector<platform::json::Value>> deny;
};

struct Permission {
  std::string identifier;  // equal to its key in the manifest
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  PermissionScope scope;  // only allow-default-urls of opener has one
  std::optional<std::string> description;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // A permission id of the same manifest ("allow-listen"), or "<manifest key>:<id>" where the
  // id "default" names that manifest's default set ("core:window:default").
  std::vector<std::string> members;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission, std::less<>> permissions;  // byte order of the id
  std::map<std::string, PermissionSet, std::less<>> sets;      // empty in every manifest
};

// Manifest key ("core", "core:app" ... "core:window", "opener") to manifest, in byte order.
using ManifestTable = std::map<std::string, PermissionManifest, std::less<>>;

// The eleven built-in manifests, built from the program's constant data.
ManifestTable build_manifest_table();

// The commands of built-in manifest `manifest_key` ("core:menu", ...), in the manifest's
// order; empty for a key that names no manifest.
std::span<const std::string_view> manifest_commands(std::string_view manifest_key);

// The permission id that allows `command` by the permission rule: "allow-" and the command
// with every '_' turned into '-' ("set_title" -> "allow-set-title").
std::string allow_permission_id(std::string_view command);

// What a default-set member refers to: a permission, or another manifest's set.
struct ResolvedMember {
  const PermissionManifest* manifest = nullptr;
  const Permission* permission = nullptr;  // when the member names a permission
  const PermissionSet* set = nullptr;      // when it names a set ("default" or a further set)
};
// Resolves `member` of a set of manifest `owner_key`: a plain id within that manifest; a
// qualified reference split at its last ':' into manifest key and id. Empty when nothing
// of that name exists.
std::optional<ResolvedMember> resolve_member(const ManifestTable& table, std::string_view owner_key,
                                             std::string_view member);

}  // namespace tolmi::config
