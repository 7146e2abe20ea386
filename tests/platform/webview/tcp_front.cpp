#include "tcp_front.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace tolmi::platform::webview::testing {

// Owned jointly by the `TcpFront` and its accept thread, so it lives until both have let it go.
struct TcpFront::State {
  int listener = -1;
  int upstream_port = 0;
  int port = 0;
  // Atomic because `set_mode` writes it from the test's thread while the accept thread reads it
  // once per accepted connection.
  std::atomic<Mode> mode;
  std::atomic<int> accepted{0};
  std::atomic<bool> stopping{false};
  std::mutex held_mutex;
  std::vector<int> held;  // connections held without a word, closed when the front ends
};

namespace {

using Mode = TcpFront::Mode;

// Copies what each side sends to the other until either side ends.
void pump(int client, int upstream) {
  // Waits on both sockets with no timeout; whichever side has data is read and written whole to
  // the other side.
  std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}};
  std::array<char, 16384> buffer{};
  for (;;) {
    // A signal interrupting `poll` is retried; any other failure ends the relay.
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool ended = false;
    for (std::size_t i = 0; i < fds.size() && !ended; ++i) {
      if (fds[i].revents == 0) continue;
      // A read of 0 means that side closed, and a negative read is an error; either ends both
      // directions.
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        ended = true;
        break;
      }
      // `1 - i` picks the opposite socket: data read from index 0 (client) goes to index 1
      // (upstream), and the reverse.
      const int to = fds[1 - i].fd;
      // `write` may take fewer bytes than asked, so it loops from the offset reached. For example,
      // if 10000 of 16384 bytes are sent, the next write starts at byte 10000.
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = write(to, buffer.data() + sent, static_cast<std::size_t>(n - sent));
        if (w <= 0) {
          ended = true;
          break;
        }
        sent += w;
      }
    }
    if (ended) break;
  }
  // The relay owns both descriptors and closes them however it ended.
  close(client);
  close(upstream);
}

int connect_upstream(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for the client's first bytes (its TLS ClientHello) and drops them.
void read_first_bytes(int client) {
  std::array<char, 4096> buffer{};
  (void)read(client, buffer.data(), buffer.size());
}

// Runs on the accept thread. Only `forward` hands the connection to its own thread; the other
// modes run inline, so the next accept waits while `read_first_bytes` blocks.
void serve(const std::shared_ptr<TcpFront::State>& state, int client, Mode mode) {
  switch (mode) {
    case Mode::forward: {
      const int upstream = connect_upstream(state->upstream_port);
      if (upstream < 0) {
        close(client);
        return;
      }
      std::thread(pump, client, upstream).detach();
      return;
    }
    case Mode::hold: {
      // Held descriptors belong to `State` from here on; only the destructor closes them.
      std::lock_guard lock(state->held_mutex);
      state->held.push_back(client);
      return;
    }
    case Mode::reset_in_handshake: {
      // Reading first puts the break after the ClientHello, inside the handshake rather than
      // before it.
      read_first_bytes(client);
      const linger abort_on_close{1, 0};  // close() sends a reset instead of a FIN
      setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      close(client);
      return;
    }
    case Mode::close_in_handshake:
      read_first_bytes(client);
      close(client);
      return;
    case Mode::close_at_once:
      close(client);
      return;
  }
}

}  // namespace

// Binding with port 0 lets the kernel choose a free port, which `getsockname` reads back. If any
// step fails, no thread starts and `port()` reports 0.
TcpFront::TcpFront(int upstream_port, Mode mode) : state_(std::make_shared<State>()) {
  state_->upstream_port = upstream_port;
  state_->mode = mode;
  state_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(state_->listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(state_->listener, 64) != 0 ||
      getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;  // port() stays 0
  }
  state_->port = ntohs(address.sin_port);
  // The lambda holds its own copy of the `shared_ptr`, so `State` outlives the object while the
  // thread runs.
  std::thread([state = state_] {
    for (;;) {
      const int client = accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked after `accept4` returns, so a connection that arrives during teardown is closed
      // rather than served.
      if (state->stopping) {
        if (client >= 0) close(client);
        return;
      }
      if (client < 0) {
        // Interrupted or aborted-before-accept connections are retried; any other error ends the
        // thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Counted before `serve`, so connections that are dropped at once still count.
      ++state->accepted;
      serve(state, client, state->mode);
    }
  }).detach();
}

TcpFront::~TcpFront() {
  state_->stopping = true;
  shutdown(state_->listener, SHUT_RDWR);
  close(state_->listener);
  // The lock is needed because the accept thread may still be adding to `held`.
  std::lock_guard lock(state_->held_mutex);
  for (int fd : state_->held) close(fd);
  state_->held.clear();
}

int TcpFront::port() const {
  return state_->port;
}

// Affects only connections accepted after this call; ones already served or held keep their
// treatment.
void TcpFront::set_mode(Mode mode) {
  state_->mode = mode;
}

int TcpFront::accepted() const {
  return state_->accepted;
}

}  // namespace tolmi::platform::webview::testing
