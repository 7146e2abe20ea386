#pragma once
// The page call as the web-view layer names it: the bridge builds these calls and answers
// through the responder's sink; the types themselves are the GTK-free ones of platform/page.
#include "platform/page/command_call.hpp"

namespace tolmi::platform::webview {

using page::CallerOrigin;
using page::CommandArguments;
using page::CommandCall;
using page::CommandHandler;
using page::Responder;

}  // namespace tolmi::platform::webview
