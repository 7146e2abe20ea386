#pragma once
// The values that the shell fills into its embedded pages and scripts when it installs them.
#include <string>
#include <string_view>

namespace tolmi::platform::webview::detail {

// Replaces the first `placeholder` in `text` with `value`; a text without it stays as it is.
void fill_placeholder(std::string& text, std::string_view placeholder, std::string_view value);

}  // namespace tolmi::platform::webview::detail
