#pragma once
// The two kinds of pattern in the grant table: wildcard patterns for window and webview labels,
// and the URL pattern of the remote application's pages. Both are compiled once, when the
// table is built; a call only matches them.
#include <expected>
#include <string>
#include <string_view>

#include "config/url.hpp"

namespace tolmi::config {

// A label pattern: '*' matches any run of characters (also none), '?' exactly one byte, every
// other byte itself. Character classes and escapes are not supported and fail to compile.
class WildcardPattern {
 public:
  static std::expected<WildcardPattern, std::string> compile(std::string_view text);
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  explicit WildcardPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A pattern of one origin and any path: "<scheme>://<host>[:<port>]/*". A URL matches when its
// scheme, host and port equal the pattern's (the host without regard to ASCII letter case, the
// port after the scheme's default is filled in: "https://h" and "https://h:443" are one
// origin); any path, query and fragment match.
class UrlPattern {
 public:
  // Fails for a text that is not an absolute URL with a host and exactly the path "/*", or
  // that carries user information, a query, a fragment or a wildcard in the host.
  static std::expected<UrlPattern, std::string> compile(std::string_view text);
  const std::string& text() const { return text_; }
  bool matches(const Url& url) const;

 private:
  UrlPattern() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;  // lower case
  int port_ = -1;     // effective port
};

}  // namespace tolmi::config
