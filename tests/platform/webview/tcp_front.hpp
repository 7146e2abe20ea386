#pragma once
// A TCP front before a local HTTPS server, for servers that misbehave the way real ones do:
// it forwards each connection to the server, or holds it without a word (an overloaded
// server or proxy), or breaks it off during the TLS hand-shake (a server restarting): reset
// once the client's first bytes have come, closed once they have come, or closed at once.
// Connections are taken on a thread of their own; the mode applies to connections accepted
// after it is set. Connections held stay held until the front ends, as a proxy that hangs
// on some connections while it serves new ones.
#include <atomic>
#include <memory>

namespace tolmi::platform::webview::testing {

class TcpFront {
 public:
  enum class Mode { forward, hold, reset_in_handshake, close_in_handshake, close_at_once };

  // Listens on a free port of 127.0.0.1 and forwards to `upstream_port` there.
  TcpFront(int upstream_port, Mode mode);
  ~TcpFront();
  TcpFront(const TcpFront&) = delete;
  TcpFront& operator=(const TcpFront&) = delete;

  int port() const;
  void set_mode(Mode mode);
  int accepted() const;  // connections accepted so far

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolmi::platform::webview::testing
