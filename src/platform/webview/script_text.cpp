/*
 * Fills an embedded page or script text with a value by replacing the first occurrence of a
 * placeholder.
 */
#include "platform/webview/script_text.hpp"

namespace tolmi::platform::webview::detail {

void fill_placeholder(std::string& text, std::string_view placeholder, std::string_view value) {
  if (auto at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace tolmi::platform::webview::detail
