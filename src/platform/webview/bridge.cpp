// The page bridge: the per-run key, the native handler in the isolated world, admission and
// hand-over of each call, the answers, and events to the pages' listeners.
#include "platform/webview/bridge.hpp"

#include <sys/random.h>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/webview/bridge_message.hpp"
#include "tolmi/embedded/bridge_api_script.hpp"

namespace tolmi::platform::webview::detail {
namespace {

// The page's call, held until it is answered. Answered on the UI thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  void answer(bool ok, const std::string& text) {
    if (reply == nullptr) return;
    if (ok) {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

Responder reply_responder(WebKitScriptMessageReply* reply, JSCValue* message, std::string command) {
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  return Responder(
      [pending](bool ok, std::string text) {
        run_on_ui_thread([pending, ok, text = std::move(text)] { pending->answer(ok, text); });
      },
      std::move(command));
}

// "Command <name> failed", with the exception's text when there is one.
std::string failed_text(const std::string& name, const char* what) {
  std::string text = "Command " + name + " failed";
  if (what != nullptr) text.append(": ").append(what);
  return text;
}

// A string member of the posted object: its value (no copy of the text is made), or null.
JSCValue* string_member(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return nullptr;
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (jsc_value_is_string(member)) return member;
  g_object_unref(member);
  return nullptr;
}

// The whole text of a posted string in UTF-8, kept while the object lives. jsc_value_to_string
// ends a text at its first U+0000, which would hand the JSON reader a text cut short that may
// well parse; the whole text reaches the reader, which refuses the NUL.
class PostedText {
 public:
  explicit PostedText(JSCValue* value) : bytes_(jsc_value_to_string_as_bytes(value)) {}
  PostedText(const PostedText&) = delete;
  PostedText& operator=(const PostedText&) = delete;
  ~PostedText() {
    if (bytes_ != nullptr) g_bytes_unref(bytes_);
  }

  std::string_view text() const {
    if (bytes_ == nullptr) return {};
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes_, &size);
    return data != nullptr ? std::string_view(static_cast<const char*>(data), size)
                           : std::string_view();
  }

 private:
  GBytes* bytes_;
};

// One call from the relay. The envelope decides admission; the body ("args" or "bytes") is
// only copied out of the message and read once the call is admitted. A large body is not
// even sent before its call has been admitted, so a refused call costs the same whatever the
// size of its body.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  WindowCore& window = **static_cast<std::shared_ptr<WindowCore>*>(data);
  if (!window.open() || !jsc_value_is_object(value)) return FALSE;
  JSCValue* envelope_text = string_member(value, "envelope");
  if (envelope_text == nullptr) return FALSE;
  auto envelope = read_bridge_envelope(PostedText(envelope_text).text(), window.app->bridge_key);
  g_object_unref(envelope_text);
  if (!envelope) return FALSE;  // dropped: no handler hears of it and nothing answers it
  // A call with a large body asks for admission alone first ("admit"), then comes again
  // with its body.
  const bool admit_only = jsc_value_object_has_property(value, "admit");
  const bool bytes = jsc_value_object_has_property(value, "bytes");
  JSCValue* body = admit_only ? nullptr : string_member(value, bytes ? "bytes" : "args");
  if (!admit_only && body == nullptr) return FALSE;

  // The page's reply is taken over only once the call is sure to be answered.
  CommandCall call{envelope->command, CommandArguments{},
                   Responder(),       window.label,
                   window.label,      config::caller_origin_for_url(envelope->origin)};
  auto admission = admit_call(*window.app, call);
  if (!admission || admit_only) {
    if (body != nullptr) g_object_unref(body);
    Responder responder = reply_responder(reply, value, call.name);
    if (admission) {
      responder.resolve_json("null");
    } else {
      responder.reject(admission.error());
    }
    return TRUE;
  }
  const PostedText body_copy(body);
  g_object_unref(body);
  const std::string_view body_text = body_copy.text();
  if (bytes) {
    auto decoded = decode_bridge_bytes(body_text);
    if (!decoded) return FALSE;  // not the relay's form: dropped like a call without the key
    call.arguments = std::move(*decoded);
  } else {
    auto arguments = read_bridge_arguments(call.name, body_text);
    if (!arguments) {
      reply_responder(reply, value, call.name).reject(arguments.error());
      return TRUE;
    }
    call.arguments = std::move(*arguments);
  }
  call.responder = reply_responder(reply, value, call.name);
  dispatch_admitted_call(*window.app, call, *admission, envelope->document);
  return TRUE;
}

void release_window(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<WindowCore>*>(data);
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void deliver_to_listener(WindowCore& window, const Listener& listener, std::string_view event,
                         const std::string& payload_json) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "document", "s", listener.document.c_str());
  g_variant_dict_insert(&arguments, "id", "d", static_cast<double>(listener.id));
  g_variant_dict_insert(&arguments, "event", "s", std::string(event).c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
  webkit_web_view_call_async_javascript_function(
      window.view, "__tolmiDeliver(document, id, event, payload);", -1,
      g_variant_dict_end(&arguments), std::string(BRIDGE_WORLD_NAME).c_str(), nullptr, nullptr,
      nullptr, nullptr);
}

}  // namespace

WebKitUserContentManager* create_bridge_content(AppCore& app,
                                                const std::shared_ptr<WindowCore>& window,
                                                const std::vector<std::string>& scripts) {
  const std::string handler(BRIDGE_HANDLER_NAME);
  const std::string world(BRIDGE_WORLD_NAME);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         world.c_str());
  g_signal_connect_data(content, ("script-message-with-reply-received::" + handler).c_str(),
                        G_CALLBACK(on_bridge_message), new std::shared_ptr<WindowCore>(window),
                        release_window, GConnectFlags{});
  add_script(content, relay_script(app.bridge_key), world.c_str());
  add_script(content, std::string(embedded::bridge_api_script_text()), nullptr);
  for (const auto& script : scripts) add_script(content, script, nullptr);
  return content;
}

std::expected<config::Admission, std::string> admit_call(const AppCore& app,
                                                         const CommandCall& call) {
  try {
    return config::admit_command(app.context.authority.grants, call.name, call.window_label,
                                 call.webview_label, call.origin);
  } catch (const std::exception& error) {
    return std::unexpected(failed_text(call.name, error.what()));
  } catch (...) {
    return std::unexpected(failed_text(call.name, nullptr));
  }
}

void dispatch_admitted_call(AppCore& app, CommandCall& call, const config::Admission& admission,
                            std::string_view document) {
  try {
    if (admission.built_in) {
      const Plugin* plugin = nullptr;
      for (const auto& candidate : app.plugins) {
        if (candidate.name == admission.plugin) plugin = &candidate;
      }
      if (plugin == nullptr) {
        call.responder.reject("plugin " + admission.plugin + " not found");
        return;
      }
      ApplicationHandle handle(app.self.lock());
      PluginCall plugin_call{admission.command, admission, document};
      if (!plugin->handle || !plugin->handle(plugin_call, call, handle)) {
        call.responder.reject(config::not_found_text(call.name));
      }
      return;
    }
    if (!app.command_handler || !app.command_handler(call)) {
      call.responder.reject(config::not_found_text(call.name));
    }
  } catch (const std::exception& error) {
    call.responder.reject(failed_text(call.name, error.what()));
  } catch (...) {
    call.responder.reject(failed_text(call.name, nullptr));
  }
}

void dispatch_call(AppCore& app, CommandCall& call, std::string_view document) {
  auto admission = admit_call(app, call);
  if (!admission) {
    call.responder.reject(admission.error());
    return;
  }
  dispatch_admitted_call(app, call, *admission, document);
}

void deliver_page_event(AppCore& app, std::string_view event, const std::string& payload_json,
                        std::string_view target, WindowFilter accepts) {
  if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr) ||
      payload_json.find('\0') != std::string::npos) {
    return;
  }
  auto windows = app.windows;  // a listener's page may close its window meanwhile
  for (const auto& window : windows) {
    if (!window->open() || (accepts != nullptr && !accepts(*window, target))) continue;
    for (const auto& listener : window->listeners) {
      if (listener.event == event) deliver_to_listener(*window, listener, event, payload_json);
    }
  }
}

void run_on_ui_thread(std::function<void()> work) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::expected<std::string, std::string> draw_bridge_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("the system's random source failed: ") +
                             std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    key += HEX[byte >> 4];
    key += HEX[byte & 0x0f];
  }
  return key;
}

}  // namespace tolmi::platform::webview::detail
