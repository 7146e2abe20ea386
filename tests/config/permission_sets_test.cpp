/*
 * Checks the permission manifest table from build_manifest_table against fixed expectations: its
 * group keys, their order and counts, the naming rule every generated permission follows, the
 * order of ids inside a group, the one permission that carries a scope, and how default-set
 * members resolve. Each test walks the table by key, looks permissions up by id and passes member
 * strings to resolve_member. The counts in the first test feed the last one, where core's default
 * members expand into other groups' default sets.
 */
#include "config/permission_sets.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolmi::config {
namespace {

class PermissionSetsTest : public ::testing::Test {
 protected:
  // gtest builds a fresh fixture object for each TEST_F, so every test gets its own table.
  ManifestTable table = build_manifest_table();
};

TEST_F(PermissionSetsTest, ManifestKeysAndCountsInOrder) {
  struct Row {
    std::string key;
    std::size_t permissions;
    std::size_t default_members;
  };
  // Listed in the order the table iterates, which is the byte order of the keys: "core" sorts
  // before "core:app" as its prefix, and "opener" sorts after every "core" key.
  const std::vector<Row> expected = {
      {"core", 0, 9},           {"core:app", 28, 7},   {"core:event", 8, 4},
      {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 22, 11}, {"core:webview", 36, 4},
      {"core:window", 152, 26}, {"opener", 7, 3},
  };
  // Fatal, so the indexed walk below can never read past the end of expected.
  ASSERT_EQ(table.size(), expected.size());
  std::size_t index = 0;
  std::size_t total = 0;
  for (const auto& [key, manifest] : table) {
    const Row& row = expected[index++];
    SCOPED_TRACE(key);
    EXPECT_EQ(key, row.key);
    EXPECT_EQ(manifest.permissions.size(), row.permissions);
    EXPECT_EQ(manifest.default_set.members.size(), row.default_members);
    EXPECT_EQ(manifest.default_set.identifier, "default");
    EXPECT_EQ(manifest.default_set.description, "");
    EXPECT_TRUE(manifest.sets.empty());
    total += manifest.permissions.size();
  }
  // The sum of the permissions column: 28+8+10+44+16+2+22+36+152+7 = 325, with core itself holding
  // none.
  EXPECT_EQ(total, 325u);
}

// Every permission but allow-default-urls follows the rule: "allow-"/"deny-" and the command
// with '-' for '_', one command, no scope, no description; every allow id has its deny twin.
TEST_F(PermissionSetsTest, PermissionRule) {
  for (const auto& [key, manifest] : table) {
    bool deny_seen = false;
    for (const auto& [id, permission] : manifest.permissions) {
      SCOPED_TRACE(key + " " + id);
      // The map key and the permission's own identifier must agree.
      EXPECT_EQ(permission.identifier, id);
      EXPECT_FALSE(permission.description);
      // The single exception has no commands; it carries a URL scope instead, checked in
      // DefaultUrlsScope.
      if (key == "opener" && id == "allow-default-urls") {
        EXPECT_TRUE(permission.allowed_commands.empty());
        EXPECT_TRUE(permission.denied_commands.empty());
        continue;
      }
      EXPECT_FALSE(permission.scope.allow);
      EXPECT_FALSE(permission.scope.deny);
      const bool allow = id.starts_with("allow-");
      // All "allow-" ids come before all "deny-" ids.
      if (allow) {
        EXPECT_FALSE(deny_seen);
      }
      // Once a deny id has been seen, any later allow id fails the check above.
      deny_seen = deny_seen || !allow;
      const auto& commands = allow ? permission.allowed_commands : permission.denied_commands;
      const auto& others = allow ? permission.denied_commands : permission.allowed_commands;
      // Fatal, because commands[0] is read next.
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE(others.empty());
      // substr(6) drops the six characters of "allow-", so a deny id is also checked against the
      // allow form of its own command.
      const std::string suffix = allow_permission_id(commands[0]).substr(6);
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + suffix);
      const std::string twin = (allow ? "deny-" : "allow-") + suffix;
      // Streams the missing twin's id so that a failure names it.
      EXPECT_TRUE(manifest.permissions.contains(twin)) << twin;
    }
  }
}

TEST_F(PermissionSetsTest, ByteOrderWithinGroups) {
  // Index of an id in the group's iteration order, counted from begin.
  const auto position = [](const PermissionManifest& manifest, const std::string& id) {
    return std::distance(manifest.permissions.begin(), manifest.permissions.find(id));
  };
  const auto& menu = table.at("core:menu");
  // A prefix sorts before its longer forms, so the shorter id comes first.
  EXPECT_LT(position(menu, "allow-set-icon"), position(menu, "allow-set-icon-as-template"));
  EXPECT_LT(position(menu, "allow-remove"), position(menu, "allow-remove-at"));
  const auto& opener = table.at("opener");
  // The scoped permission is the first id that opener iterates.
  EXPECT_EQ(opener.permissions.begin()->first, "allow-default-urls");
  EXPECT_EQ(table.at("core:app").permissions.count("allow-shell-version"), 1u);
}

TEST_F(PermissionSetsTest, DefaultUrlsScope) {
  const Permission& urls = table.at("opener").permissions.at("allow-default-urls");
  ASSERT_TRUE(urls.scope.allow);
  EXPECT_FALSE(urls.scope.deny);
  // The order of this list is checked, not only its contents.
  const std::vector<std::string> expected = {"mailto:*", "tel:*", "http://*", "https://*"};
  ASSERT_EQ(urls.scope.allow->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& entry = (*urls.scope.allow)[i];
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry.size(), 1u);
    // value() with a default gives "" when "url" is absent, so a missing key fails the comparison
    // instead of throwing.
    EXPECT_EQ(entry.value("url", ""), expected[i]);
  }
}

TEST_F(PermissionSetsTest, EveryDefaultMemberResolves) {
  for (const auto& [key, manifest] : table) {
    for (const std::string& member : manifest.default_set.members) {
      SCOPED_TRACE(key + " " + member);
      // The group the member is listed in is passed along, so a bare id is looked up in that
      // group.
      const auto resolved = resolve_member(table, key, member);
      ASSERT_TRUE(resolved);
      if (key == "core") {
        // All of core's members are qualified references to the groups' default sets.
        EXPECT_EQ(resolved->set, &table.at(member.substr(0, member.rfind(':'))).default_set);
      } else {
        // Members of every other group name permissions of their own group, and only allow ones.
        ASSERT_NE(resolved->permission, nullptr);
        EXPECT_TRUE(member.starts_with("allow-"));
      }
    }
  }
  // An unknown group reference and an unknown id both resolve to nothing.
  EXPECT_FALSE(resolve_member(table, "core", "core:nothing:default"));
  EXPECT_FALSE(resolve_member(table, "core:app", "allow-nothing"));
}

TEST_F(PermissionSetsTest, CoreDefaultExpandsTo88AllowPermissions) {
  std::set<std::string> expanded;
  std::size_t count = 0;
  for (const std::string& member : table.at("core").default_set.members) {
    const auto group = resolve_member(table, "core", member);
    ASSERT_TRUE(group && group->set);
    // rfind(':') cuts off the last segment, so a member such as "core:app:default" gives
    // "core:app".
    const std::string group_key = member.substr(0, member.rfind(':'));
    for (const std::string& id : group->set->members) {
      ++count;
      expanded.insert(group_key + ":" + id);
    }
  }
  // 88 equals the default-member counts of the nine core: groups in the first test:
  // 7+4+5+22+8+1+11+4+26.
  EXPECT_EQ(count, 88u);
  // The set also holding 88 entries shows that no qualified id comes up twice.
  EXPECT_EQ(expanded.size(), 88u);
}

}  // namespace
}  // namespace tolmi::config
