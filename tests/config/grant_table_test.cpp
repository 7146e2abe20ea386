/*
 * Tests the built grant table against the permission manifests. It checks the number and shape of
 * the grants, the remote pattern text, the keys derived from the manifests' default sets and five
 * single permissions, the opener's global scope, and the failure for a bad pattern. Each allowed
 * key maps to a list of grants whose local and remote contexts follow one of two fixed orders, and
 * all of them use the window pattern "*".
 */
#include "config/grant_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "config/permission_sets.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::config {
namespace {

GrantTable built_table() {
  auto table = build_grant_table();
  if (!table) ADD_FAILURE() << table.error();
  return table ? std::move(*table) : GrantTable{};
}

bool is_local(const ResolvedGrant& grant) {
  return std::holds_alternative<LocalContext>(grant.context);
}

// "plugin:window|close" -> manifest "core:window", command "close".
std::pair<std::string, std::string> manifest_and_command(const std::string& key) {
  const std::string name = key.substr(std::string("plugin:").size());
  const std::size_t bar = name.find('|');
  const std::string plugin = name.substr(0, bar);
  return {plugin == "opener" ? plugin : "core:" + plugin, name.substr(bar + 1)};
}

TEST(GrantTableTest, CountsAndGrantForms) {
  const GrantTable table = built_table();
  EXPECT_EQ(table.allowed.size(), 95u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());

  // These are the local/remote orders of a key's grants. The totals follow from them: 61
  // three-grant keys and 34 six-grant keys give 61×3 + 34×6 = 387 grants, 61×2 + 34×4 = 258 local
  // and 61 + 34×2 = 129 remote.
  const std::vector<bool> three = {true, true, false};
  const std::vector<bool> six = {true, true, true, false, true, false};
  std::size_t grants = 0, local = 0, remote = 0, six_keys = 0;
  for (const auto& [key, list] : table.allowed) {
    SCOPED_TRACE(key);
    std::vector<bool> form;
    for (const ResolvedGrant& grant : list) {
      form.push_back(is_local(grant));
      (is_local(grant) ? local : remote)++;
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows[0].text(), "*");
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope_id);
      if (const auto* r = std::get_if<RemoteContext>(&grant.context)) {
        EXPECT_EQ(r->pattern.text(), std::string(REMOTE_ORIGIN) + "/*");
      }
    }
    EXPECT_TRUE(form == three || form == six);
    six_keys += form == six;
    grants += list.size();
  }
  EXPECT_EQ(grants, 387u);
  EXPECT_EQ(local, 258u);
  EXPECT_EQ(remote, 129u);
  EXPECT_EQ(six_keys, 34u);
}

TEST(GrantTableTest, RemotePatternIsHttpsHostAndAnyPath) {
  std::string expected = "https://" + std::string(REMOTE_HOSTNAME);
  if (!REMOTE_PORT.empty()) expected += ":" + std::string(REMOTE_PORT);
  EXPECT_EQ(remote_pattern_text(), expected + "/*");
}

// The keys are the commands of the default sets of the nine core groups and of opener, plus
// five single permissions; the six-grant keys are those of the event, webview and window
// default sets. Every key names an allow permission of its manifest.
TEST(GrantTableTest, KeysAgreeWithPermissionSets) {
  const GrantTable table = built_table();
  const ManifestTable manifests = build_manifest_table();

  std::set<std::string> expected_keys;
  std::set<std::string> expected_six;
  const auto add_permission = [&](const std::string& manifest_key, const std::string& id,
                                  bool six) {
    const Permission& permission = manifests.at(manifest_key).permissions.at(id);
    const std::string plugin =
        manifest_key == "opener" ? manifest_key : manifest_key.substr(std::string("core:").size());
    for (const std::string& command : permission.allowed_commands) {
      const std::string key = "plugin:" + plugin + "|" + command;
      expected_keys.insert(key);
      if (six) expected_six.insert(key);
    }
  };
  for (const std::string& member : manifests.at("core").default_set.members) {
    // The part before the last colon of a core default-set member names the group manifest whose
    // own default set is then expanded.
    const std::string group = member.substr(0, member.rfind(':'));
    const bool six = group == "core:event" || group == "core:webview" || group == "core:window";
    for (const std::string& id : manifests.at(group).default_set.members) {
      add_permission(group, id, six);
    }
  }
  for (const std::string& id : manifests.at("opener").default_set.members) {
    add_permission("opener", id, false);
  }
  // These five single permissions sit outside the default sets and are never six-grant keys.
  add_permission("core:webview", "allow-create-webview-window", false);
  add_permission("core:webview", "allow-print", false);
  add_permission("core:window", "allow-close", false);
  add_permission("core:window", "allow-create", false);
  add_permission("core:window", "allow-show", false);

  std::set<std::string> keys;
  std::set<std::string> six_keys;
  for (const auto& [key, list] : table.allowed) {
    keys.insert(key);
    if (list.size() == 6) six_keys.insert(key);
    const auto [manifest_key, command] = manifest_and_command(key);
    const auto manifest = manifests.find(manifest_key);
    ASSERT_NE(manifest, manifests.end()) << key;
    // Each key's command needs an allow permission in its manifest that grants exactly that one
    // command.
    const auto permission = manifest->second.permissions.find(allow_permission_id(command));
    ASSERT_NE(permission, manifest->second.permissions.end()) << key;
    EXPECT_EQ(permission->second.allowed_commands, std::vector<std::string>{command}) << key;
  }
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(six_keys, expected_six);
  EXPECT_TRUE(keys.contains("plugin:app|shell_version"));
}

TEST(GrantTableTest, OpenerGlobalScope) {
  const GrantTable table = built_table();
  ASSERT_EQ(table.global_scopes.size(), 1u);
  const PluginScope& opener = table.global_scopes.at("opener");
  EXPECT_TRUE(opener.deny.empty());
  const std::vector<std::string> four = {"mailto:*", "tel:*", "http://*", "https://*"};
  // The eight allow entries are the four URL patterns twice, in order, hence i % 4.
  ASSERT_EQ(opener.allow.size(), 8u);
  for (std::size_t i = 0; i < opener.allow.size(); ++i) {
    EXPECT_EQ(opener.allow[i], (platform::json::Value{{"url", four[i % 4]}})) << i;
  }
}

TEST(GrantTableTest, BadRemotePatternFailsTheBuild) {
  const auto table = build_grant_table("https://host/app");
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "invalid URL pattern `https://host/app`: the path must be \"/*\"");
}

}  // namespace
}  // namespace tolmi::config
