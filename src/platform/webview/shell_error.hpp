#pragma once
// The web-view shell's error value: one text, decided where the failure happens.
#include <string>

namespace tolmi::platform::webview {

struct ShellError {
  std::string text;
};

// The error's text as callers pass it up ("Failed to setup app: ..." carries it unchanged).
std::string describe_shell_error(const ShellError& error);

}  // namespace tolmi::platform::webview
