/*
 * Each Responder copy shares one State. Its atomic flag lets the first resolve_json or reject
 * reach the sink. The State's destructor, run when the last copy goes, sends the unanswered
 * rejection.
 */
#include <atomic>
#include <utility>

#include "platform/page/command_call.hpp"

namespace tolmi::platform::page {

struct Responder::State {
  Sink sink;
  std::string name;
  std::atomic<bool> answered{false};

  // The last copy is gone: a call nobody answered is rejected rather than left waiting.
  ~State() {
    if (!answered.exchange(true) && sink) sink(false, "Command " + name + " was not answered");
  }

  void answer(bool ok, std::string text) {
    // exchange sets the flag and gives its old value in one step, so two threads answering at once
    // still call the sink only once.
    if (answered.exchange(true)) return;
    if (sink) sink(ok, std::move(text));
  }
};

// Without a sink, answers and the destructor's rejection go nowhere.
Responder::Responder() : state_(std::make_shared<State>()) {}

Responder::Responder(Sink sink, std::string name) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->name = std::move(name);
}

void Responder::resolve_json(std::string json_text) const {
  state_->answer(true, std::move(json_text));
}

void Responder::reject(std::string error_text) const {
  state_->answer(false, std::move(error_text));
}

bool Responder::answered() const {
  return state_->answered.load();
}

}  // namespace tolmi::platform::page
