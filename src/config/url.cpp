/*
 * Turns URL text into a Url by parsing it with GLib's URI parser and copying every component out
 * before the GUri is released. effective_port then fills in the default port for http and https.
 */
#include "config/url.hpp"

#include <glib.h>

#include <memory>

namespace tolmi::config {
namespace {

// Lets the unique_ptr release the GUri with g_uri_unref on every return path.
struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// GLib gives null for an absent component, so an empty query stays distinct from a missing one.
std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::string invalid(std::string_view text, std::string_view reason) {
  std::string message = "invalid URL `";
  message.append(text);
  message.append("`: ");
  message.append(reason);
  return message;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  // The parser reads a C string: a NUL byte would silently cut the text short.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid(text, "contains a NUL byte"));
  }
  // A string_view need not end in NUL; the copy gives the parser a terminated C string.
  const std::string owned(text);
  GError* error = nullptr;
  std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error));
  if (!uri) {
    std::string message = invalid(text, error != nullptr ? error->message : "not a URL");
    // The message is copied into the result before the GError is freed.
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  Url url;
  url.text = owned;
  url.scheme = g_uri_get_scheme(uri.get());
  url.userinfo = optional_text(g_uri_get_userinfo(uri.get()));
  url.host = optional_text(g_uri_get_host(uri.get()));
  url.port = g_uri_get_port(uri.get());
  url.path = g_uri_get_path(uri.get());
  url.query = optional_text(g_uri_get_query(uri.get()));
  url.fragment = optional_text(g_uri_get_fragment(uri.get()));
  return url;
}

int effective_port(const Url& url) {
  if (url.port != -1) return url.port;
  if (url.scheme == "https") return 443;
  if (url.scheme == "http") return 80;
  return -1;
}

}  // namespace tolmi::config
