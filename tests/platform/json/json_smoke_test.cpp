/*
 * Shows that the JSON library links and parses a one-member object.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(JsonSmoke, ParsesAnObject) {
  auto v = nlohmann::json::parse(R"({"a":1})");
  EXPECT_EQ(v["a"].get<int>(), 1);
}
