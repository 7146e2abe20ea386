#pragma once
// URLs as GLib's URI parser reads them (RFC 3986), for the compiled-in addresses and for the
// address of a page that calls a command.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolmi::config {

// One absolute URL, parsed. The scheme comes lower-cased from the parser; the host keeps the
// letter case of the text and loses the brackets of an IPv6 literal.
struct Url {
  std::string text;  // the text that was parsed, unchanged
  std::string scheme;
  std::optional<std::string> userinfo;
  std::optional<std::string> host;  // absent for URLs without an authority ("mailto:a@b")
  int port = -1;                    // -1 when the text names no port
  std::string path;                 // may be empty ("https://host")
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute URL. A relative reference, a bad port, a NUL byte or any other text that
// the parser refuses gives "invalid URL `<text>`: <parser's reason>".
std::expected<Url, std::string> parse_url(std::string_view text);

// The port a connection to `url` uses: its own, or 443 for https and 80 for http when the text
// names none; -1 for other schemes without a port.
int effective_port(const Url& url);

}  // namespace tolmi::config
