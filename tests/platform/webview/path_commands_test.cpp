/*
 * Checks the path helpers against tables of inputs and expected outputs, running each case
 * separately so that a failure names its input. It also checks base_directory against the GLib
 * user data and temp folders. The tables cover empty input, repeated and trailing slashes,
 * climbing above the root, dotted names and suffixes.
 */
#include "platform/webview/path_commands.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmi::platform::webview {
namespace {

// One row of a table: the text given to a helper and the text it must return.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(PathCommands, Normalize) {
  // Traced cases: "/a/../.." climbs above the root and stays at "/", while "a/../.." is relative,
  // so its extra step is kept as "..". A trailing slash survives ("a//b/" gives "a/b/"), and "..."
  // is an ordinary name, not a parent step.
  const std::vector<TextCase> cases = {
      {"", "."},          {"/", "/"},
      {"//", "/"},        {"a/./b", "a/b"},
      {"a//b/", "a/b/"},  {"/a/../..", "/"},
      {"../a/..", ".."},  {"a/../..", ".."},
      {"./", "./"},       {"/a/b/../c", "/a/c"},
      {"a/...", "a/..."}, {"/../x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_normalize(c.input), c.expected) << c.input;
}

TEST(PathCommands, DirnameBasenameExtname) {
  // Trailing slashes are dropped before the last part is cut off, so "/a/b//" gives "/a", and a
  // name with no slash has the dirname ".".
  const std::vector<TextCase> dirnames = {{"", "."},        {"/", "/"},   {"a", "."},
                                          {"a/", "."},      {"/a", "/"},  {"/a/b", "/a"},
                                          {"/a/b//", "/a"}, {"//a", "/"}, {"a//b", "a"}};
  for (const auto& c : dirnames) EXPECT_EQ(path_dirname(c.input), c.expected) << c.input;

  EXPECT_EQ(path_basename("/a/b.html"), "b.html");
  EXPECT_EQ(path_basename("/a/b/"), "b");
  EXPECT_EQ(path_basename("/"), "/");
  EXPECT_EQ(path_basename(""), "");
  EXPECT_EQ(path_basename("/a/b.html", ".html"), "b");
  EXPECT_EQ(path_basename("aaa", "a"), "aa");
  EXPECT_EQ(path_basename("a", "a"), "a");  // the suffix alone is not removed
  EXPECT_EQ(path_basename("b.html", ".txt"), "b.html");

  // A leading dot starts no extension (".bashrc" and ".." give ""), and a dot in a folder name
  // counts for nothing ("/a.b/c"). A trailing slash is ignored ("a.txt/" gives ".txt").
  const std::vector<TextCase> extnames = {{"a.b.c", ".c"}, {"a.", "."},       {".bashrc", ""},
                                          {"..", ""},      {"/x/.y.z", ".z"}, {"/a.b/c", ""},
                                          {"", ""},        {"a.txt/", ".txt"}};
  for (const auto& c : extnames) EXPECT_EQ(path_extname(c.input), c.expected) << c.input;
}

TEST(PathCommands, JoinResolveIsAbsolute) {
  EXPECT_EQ(path_join(std::vector<std::string>{}), ".");
  EXPECT_EQ(path_join(std::vector<std::string>{"", ""}), ".");
  EXPECT_EQ(path_join(std::vector<std::string>{"/a", "b/", "../c"}), "/a/c");
  // Unlike resolve, join does not restart at an absolute part: "/b" after "a" is appended.
  EXPECT_EQ(path_join(std::vector<std::string>{"a", "/b"}), "a/b");

  EXPECT_EQ(path_resolve(std::vector<std::string>{"a", "b"}, "/cwd"), "/cwd/a/b");
  // Resolve restarts at each absolute part, so "/x" and "y" are dropped once "/z" comes, and the
  // trailing slash of "w/" is removed.
  EXPECT_EQ(path_resolve(std::vector<std::string>{"/x", "y", "/z", "w/"}, "/cwd"), "/z/w");
  EXPECT_EQ(path_resolve(std::vector<std::string>{"../.."}, "/cwd"), "/");
  EXPECT_EQ(path_resolve(std::vector<std::string>{}, "/cwd/"), "/cwd");

  EXPECT_TRUE(path_is_absolute("/a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
  EXPECT_FALSE(path_is_absolute(""));
}

TEST(PathCommands, BaseDirectories) {
  auto data = base_directory("AppData", "lt.tolmi.dervinta");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, path_normalize(std::string(g_get_user_data_dir()) + "/lt.tolmi.dervinta"));
  auto log = base_directory("AppLog", "id");
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(log->ends_with("/id/logs"));
  EXPECT_EQ(base_directory("Temp", "id").value(), path_normalize(g_get_tmp_dir()));
  // Names are matched with their case: "appdata" is not "AppData", and the error quotes it.
  EXPECT_EQ(base_directory("appdata", "id").error(), "unknown base directory `appdata`");
}

}  // namespace
}  // namespace tolmi::platform::webview
