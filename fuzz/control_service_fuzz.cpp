// The control service's request handling: raw bytes from a local program
// through the real connection loop and router, on one end of a socket
// pair served on a thread of the target's own, with handlers that do no
// network or desktop work (no feed is configured, no folder chooser is on
// PATH, and no update is ever ready, so an install is always refused).
//
// The rule: a client without the token gets nothing but 404, a redirect to
// the clean path, or the server's own error answers, and changes nothing.
// And every connection ends once its client has sent all and closed its
// side, and every thread a request started with it, before the next input.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "main/core/release.h"
#include "updater/control_server.h"
#include "updater/http_listener.h"

namespace {

using kvfuzz::require;
using steadyClock = std::chrono::steady_clock;

constexpr std::string_view kToken = "fuzzTokenOfFortyThreeCharacters-01234567890";
static_assert(kToken.size() == 43);

struct service {
  std::shared_ptr<kestrivale::coreUpdater> updater;
  kestrivale::supervisor sup;
  kestrivale::httpHandler handler;
};
service* svc = nullptr;

// Sends the input and closes the sending side, reading the answers all the
// while, until the service ends the connection.
std::string exchange(int fd, std::string_view input) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string out;
  size_t sent = 0;
  bool sending = true;
  const auto until = steadyClock::now() + std::chrono::seconds(10);
  for (;;) {
    if (sending && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steadyClock::now()).count();
    require(left > 0, "the service ends a connection whose client has closed its side");
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // the service has stopped reading
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        require(out.size() < (size_t{64} << 20), "answers stay in proportion to requests");
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  return out;
}

// The status codes of the answers: every line that starts an answer.
std::vector<int> statusCodes(std::string_view out) {
  std::vector<int> codes;
  for (size_t at = 0; at < out.size();) {
    const size_t eol = out.find('\n', at);
    const std::string_view line = out.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.starts_with("HTTP/")) {
      require(line.size() >= 12 && (line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 ")),
              "an answer starts with a status line");
      codes.push_back(std::atoi(std::string(line.substr(9, 3)).c_str()));
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing to run: no folder chooser to be found, no feed to ask.
  const std::string dir = kvfuzz::scratchFolder("control");
  ::setenv("PATH", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("KESTRIVALE_TRAY_DATA_DIR", dir.c_str(), 1);
  kestrivale::updateFeedURL.clear();

  // Kept for the whole run, as in the tray.
  svc = new service;
  svc->updater = std::make_shared<kestrivale::coreUpdater>([](const std::string&, bool) {}, kestrivale::updateReadCaps{});
  svc->handler = kestrivale::controlServiceHandler(svc->updater, svc->sup, std::string(kToken), nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kvfuzz::asText(data, size);
  const size_t threads = kvfuzz::threadCount();
  const kestrivale::publicUpdateStatus before = svc->updater->status();

  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair can be made");
  // The service's end closes once the loop is done with it, as the
  // listener's connections do; the client sees the end of the connection.
  std::thread connection([fd = fds[0]] {
    kestrivale::serveHttpConnection(fd, svc->handler, std::chrono::seconds(1));
    ::close(fd);
  });
  const std::string out = exchange(fds[1], input);
  connection.join();
  ::close(fds[1]);
  // A check a request started ends with it too.
  kvfuzz::awaitThreads(threads);

  require(out.empty() || out.starts_with("HTTP/1."), "the service writes only answers");
  const std::vector<int> codes = statusCodes(out);
  if (input.find(kToken) == std::string_view::npos) {
    for (int code : codes)
      require(code == 404 || code == 301 || code == 400 || code == 431 || code == 505,
              "without the token only 404, a redirect or the server's own errors");
    require(out.find("application/json") == std::string::npos, "without the token no JSON answer");
    require(svc->updater->status() == before, "without the token nothing changes");
  }
  return 0;
}
