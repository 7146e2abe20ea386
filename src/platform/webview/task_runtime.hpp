#pragma once
// The shell's asynchronous task runtime: worker threads, started on first use, never the UI
// thread. A task that blocks (a hot-plug watch) holds its worker; other tasks get another one.
#include <functional>

namespace tolmi::platform::webview {

// Hands `task` to the runtime; nothing waits for it and nothing cancels it.
void spawn_async_task(std::function<void()> task);

}  // namespace tolmi::platform::webview
