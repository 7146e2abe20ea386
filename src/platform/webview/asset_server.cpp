/*
 * Answers requests on the local scheme from the context's embedded asset table.
 * serve_local_request takes the host and path from the request URI, maps the path to an asset key,
 * decompresses the stored Brotli bytes whole in memory and sends them with a content type chosen
 * by the key's extension. Every outcome, 200, 404 or 500, goes out through finish_with_status as
 * one complete response.
 */
#include "platform/webview/asset_server.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>

#include "platform/webview/app_core.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::platform::webview::detail {
namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Checked in order by suffix, case-sensitively, so "LOGO.PNG" falls through to
// application/octet-stream.
constexpr std::array<ContentType, 14> CONTENT_TYPES{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
}};

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason,
                        std::string body, std::string_view content_type) {
  // g_bytes_new copies the body; the explicit length gives the response a known size.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  // Copied into a std::string because a string_view need not end in a NUL.
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> bytes) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("out of memory"));
  std::string output;
  const uint8_t* next_in = bytes.data();
  std::size_t available_in = bytes.size();
  std::array<uint8_t, 65536> chunk{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Runs while the decoder fills a 64 KiB chunk; it stops on success, on error, or on needing more
  // input, which means the input ran out mid-stream: an empty span ends as truncated.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    output.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  std::expected<std::string, std::string> decoded = std::move(output);
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    decoded = std::unexpected(std::string("corrupt Brotli data: ") +
                              BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
  } else if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    decoded = std::unexpected(std::string("truncated Brotli data"));
  } else if (available_in != 0) {
    decoded = std::unexpected(std::string("trailing bytes after the Brotli data"));
  }
  BrotliDecoderDestroyInstance(state);
  return decoded;
}

std::string_view content_type_for(std::string_view path) {
  for (const auto& entry : CONTENT_TYPES) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

std::string asset_key_for(std::string_view path) {
  if (path.empty() || path == "/") return std::string(config::LOADER_PAGE_PATH);
  return std::string(path);
}

void serve_local_request(WebKitURISchemeRequest* request, gpointer data) {
  const AppCore& app = *static_cast<AppCore*>(data);
  // A URI that does not parse leaves host and path empty, so the request ends as 404.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  std::string host;
  std::string path;
  if (uri != nullptr) {
    host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
    path = g_uri_get_path(uri);
    g_uri_unref(uri);
  }
  std::optional<config::AssetTable::Bytes> asset;
  const std::string key = asset_key_for(path);
  // Only the local host is looked up; any other host leaves asset empty and gets 404.
  if (host == LOCAL_HOST) asset = app.context.assets.find(key);
  if (!asset) {
    finish_with_status(request, 404, "Not Found", "", "text/plain");
    return;
  }
  // Decompressed on every request; nothing is cached.
  auto body = brotli_decompress(*asset);
  if (!body) {
    finish_with_status(request, 500, "Internal Server Error", body.error(), "text/plain");
    return;
  }
  // The type follows the key, so "/" gets the loader page's type.
  finish_with_status(request, 200, "OK", std::move(*body), content_type_for(key));
}

}  // namespace tolmi::platform::webview::detail
