#include "config/patterns.hpp"

#include <algorithm>
#include <vector>

namespace tolmi::config {
namespace {

// Only ASCII 'A' to 'Z' are changed; bytes of 128 and above pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

std::string pattern_error(std::string_view kind, std::string_view text, std::string_view reason) {
  std::string message = "invalid ";
  message.append(kind);
  message.append(" pattern `");
  message.append(text);
  message.append("`: ");
  message.append(reason);
  return message;
}

}  // namespace

std::expected<WildcardPattern, std::string> WildcardPattern::compile(std::string_view text) {
  if (text.find_first_of("[]{}\\") != std::string_view::npos) {
    return std::unexpected(
        pattern_error("wildcard", text, "character classes and escapes are not supported"));
  }
  return WildcardPattern(std::string(text));
}

// '?' matches any one byte and '*' matches any run of bytes, '/' included. Example: for "a*c"
// against "abc", 'a' matches, the '*' is recorded, 'b' fails against 'c', the match backtracks so
// the star absorbs 'b', and then 'c' matches.
bool WildcardPattern::matches(std::string_view label) const {
  // Iterative matching with one backtrack point: the last '*' seen and where its run ends.
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = std::string::npos;
  std::size_t star_end = 0;
  while (s < label.size()) {
    if (p < text_.size() && (text_[p] == '?' || (text_[p] != '*' && text_[p] == label[s]))) {
      ++p;
      ++s;
    } else if (p < text_.size() && text_[p] == '*') {
      star = p++;
      star_end = s;
    } else if (star != std::string::npos) {
      p = star + 1;
      s = ++star_end;
    } else {
      return false;
    }
  }
  while (p < text_.size() && text_[p] == '*') ++p;
  return p == text_.size();
}

// The host is stored lower-cased for a case-insensitive compare. The port is stored as
// effective_port reports it.
std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(pattern_error("URL", text, url.error()));
  if (!url->host || url->host->empty()) {
    return std::unexpected(pattern_error("URL", text, "no host"));
  }
  if (url->host->find_first_of("*?") != std::string::npos) {
    return std::unexpected(pattern_error("URL", text, "wildcards in the host are not supported"));
  }
  if (url->userinfo || url->query || url->fragment) {
    return std::unexpected(
        pattern_error("URL", text, "user information, query and fragment are not supported"));
  }
  if (url->path != "/*") {
    return std::unexpected(pattern_error("URL", text, "the path must be \"/*\""));
  }
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = url->scheme;
  pattern.host_ = ascii_lower(*url->host);
  pattern.port_ = effective_port(*url);
  return pattern;
}

// The path of `url` is never compared, so every page under the pattern's scheme, host and port
// matches.
bool UrlPattern::matches(const Url& url) const {
  return url.scheme == scheme_ && url.host && ascii_lower(*url.host) == host_ &&
         effective_port(url) == port_;
}

}  // namespace tolmi::config
