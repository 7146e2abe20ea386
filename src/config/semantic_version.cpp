/*
 * Reads a semantic version strictly by cutting the text from the outside in: the build after the
 * first '+', then the pre-release after the first '-' of what is left, then three dot-separated
 * numbers. For "1.2.3-rc.1+b-7" the build is "b-7", the pre-release "rc.1" and the core "1.2.3",
 * so a '-' inside the build never starts a pre-release. Each part is checked by the helpers below.
 * Every failure goes through invalid, which quotes the whole input.
 */
#include "config/semantic_version.hpp"

#include <charconv>
#include <vector>

namespace tolmi::config {
namespace {

using Result = std::expected<SemanticVersion, std::string>;

std::unexpected<std::string> invalid(std::string_view text, std::string_view reason) {
  std::string message = "invalid semantic version `";
  message.append(text);
  message.append("`: ");
  message.append(reason);
  return std::unexpected(std::move(message));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view part) {
  for (char c : part) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Always returns at least one part: "" gives one empty part, and "1..2" gives "1", "" and "2".
// This way empty identifiers and numbers reach the checks instead of vanishing.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Checks dot-separated identifiers; numeric ones must not have leading zeros when
// `numeric_without_zeros` (pre-release), any identifier may when not (build).
std::string_view identifiers_fault(std::string_view part, bool numeric_without_zeros) {
  for (std::string_view id : split_dots(part)) {
    if (id.empty()) return "empty identifier";
    for (char c : id) {
      if (!is_identifier_char(c)) return "identifier with a character other than [0-9A-Za-z-]";
    }
    // Only an all-digit identifier counts as numeric. "01" fails in a pre-release, while "0",
    // "0a", and "01" in a build all pass.
    if (numeric_without_zeros && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return "numeric identifier with a leading zero";
    }
  }
  return {};
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre_release;
  std::string_view build;
  // The flags tell "1.2.3-" apart from "1.2.3": the empty pre-release is still checked and fails
  // as an empty identifier.
  bool has_pre_release = false;
  bool has_build = false;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre_release = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre_release = true;
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return invalid(text, "expected MAJOR.MINOR.PATCH");
  std::uint64_t values[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view number = numbers[i];
    if (number.empty() || !all_digits(number)) return invalid(text, "version part is not a number");
    if (number.size() > 1 && number[0] == '0') return invalid(text, "number with a leading zero");
    // A number beyond 64 bits makes from_chars report an error, which is returned as too large.
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), values[i]);
    if (error != std::errc{} || end != number.data() + number.size()) {
      return invalid(text, "number too large");
    }
  }
  if (has_pre_release) {
    if (auto fault = identifiers_fault(pre_release, true); !fault.empty()) {
      return invalid(text, fault);
    }
  }
  if (has_build) {
    if (auto fault = identifiers_fault(build, false); !fault.empty()) return invalid(text, fault);
  }
  return SemanticVersion{values[0], values[1], values[2], std::string(pre_release),
                         std::string(build)};
}

}  // namespace tolmi::config
