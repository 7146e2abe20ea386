#pragma once
// Serving the embedded assets under the local scheme: tolmi://tolmi.localhost/<path>.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "config/asset_table.hpp"

namespace tolmi::platform::webview::detail {

// Decompresses one Brotli stream; an error text for a corrupt or truncated one.
std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> bytes);

// The MIME type for an asset path, by its extension.
std::string_view content_type_for(std::string_view path);

// The asset key a request path names: "/" stands for "/index.html".
std::string asset_key_for(std::string_view path);

// The URI scheme callback; `data` is the AppCore. Answers 404 for a foreign host or an
// unknown path, 500 for an asset that does not decompress. Adds no CORS header, so that
// remote pages cannot read the assets.
void serve_local_request(WebKitURISchemeRequest* request, gpointer data);

}  // namespace tolmi::platform::webview::detail
