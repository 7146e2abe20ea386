#pragma once
// One page call as the page bridge hands it to a command handler, and the responder through
// which the handler answers it. Plain values without GTK: the web-view layer builds the calls
// and answers through the responder's sink; the program's own command handler only reads them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "config/admission.hpp"
#include "platform/json/json.hpp"

namespace tolmi::platform::page {

// Where a call came from: local content (a document served from the embedded assets under
// the local scheme) or a remote page with the browser's own origin of the calling top-level
// document as its URL.
using CallerOrigin = config::CallerOrigin;

// The page's pending call. Copies share one answer: the first resolve_json or reject answers,
// every later one is ignored. When the last copy goes away unanswered, the call is rejected
// with "Command <name> was not answered", so that no page promise waits for ever.
// May be answered from any thread; the answer reaches the page through the UI thread.
class Responder {
 public:
  // Receives the one answer: ok with JSON text, or not ok with the error text.
  using Sink = std::function<void(bool ok, std::string text)>;

  // A responder that answers nowhere.
  Responder();
  // A responder that hands its answer to `sink` (the bridge's, or a test's). `name` is the
  // command name used in the unanswered-call text.
  Responder(Sink sink, std::string name);

  // The page's promise resolves with this JSON value. The text is written by the program's
  // own writers and passed on unchanged (key order kept).
  void resolve_json(std::string json_text) const;
  // The page's promise rejects with this string as the rejection value.
  void reject(std::string error_text) const;
  // Whether one of the two has been called.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A call's arguments: the JSON value the bridge parsed from the page's text (an object in
// every regular call), or raw bytes when the page sent a byte body.
using CommandArguments = std::variant<json::Value, std::vector<std::uint8_t>>;

struct CommandCall {
  std::string name;  // as the page sent it
  CommandArguments arguments;
  Responder responder;
  std::string window_label;
  std::string webview_label;
  CallerOrigin origin;
};

// The application's handler of its own (non-"plugin:") commands, called on the UI thread with
// every admitted call. Gives true when it took the call (and has answered it or will), false
// when the name is not one of its commands: the bridge then answers "Command <name> not found".
using CommandHandler = std::function<bool(CommandCall& call)>;

}  // namespace tolmi::platform::page
