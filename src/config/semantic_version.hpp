#pragma once
// Semantic versions ("MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD]"), read strictly.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolmi::config {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when there is none
  std::string build;        // empty when there is none

  bool operator==(const SemanticVersion&) const = default;
};

// Three numbers without leading zeros, separated by dots, optionally "-" and dot-separated
// pre-release identifiers ([0-9A-Za-z-], numeric ones without leading zeros) and "+" and
// dot-separated build identifiers ([0-9A-Za-z-]). Anything else, or a number beyond 64 bits,
// gives "invalid semantic version `<text>`: <reason>".
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace tolmi::config
