/*
 * Describes a shell error by giving back its stored text unchanged.
 */
#include "platform/webview/shell_error.hpp"

namespace tolmi::platform::webview {

std::string describe_shell_error(const ShellError& error) {
  return error.text;
}

}  // namespace tolmi::platform::webview
