#pragma once
// The whole public interface of the web-view shell layer.
#include "platform/webview/application.hpp"   // IWYU pragma: export
#include "platform/webview/command_call.hpp"  // IWYU pragma: export
#include "platform/webview/opener.hpp"        // IWYU pragma: export
#include "platform/webview/plugin.hpp"        // IWYU pragma: export
#include "platform/webview/shell_error.hpp"   // IWYU pragma: export
#include "platform/webview/task_runtime.hpp"  // IWYU pragma: export
#include "platform/webview/window.hpp"        // IWYU pragma: export
