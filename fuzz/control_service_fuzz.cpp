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
#include <strings.h>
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

// What the answers' heads say: the status code of every line that starts
// an answer, and the media type its header block names, if any. Bodies
// are the service's fixed texts or a redirect's link, none of which puts
// a status line at the start of a line.
struct answerHead {
  int code = 0;
  std::string contentType;
};

std::vector<answerHead> answerHeads(std::string_view out) {
  std::vector<answerHead> heads;
  bool inHead = false;
  for (size_t at = 0; at < out.size();) {
    const size_t eol = out.find('\n', at);
    std::string_view line = out.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      require(line.size() >= 12 && (line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 ")),
              "an answer starts with a status line");
      heads.push_back({std::atoi(std::string(line.substr(9, 3)).c_str()), {}});
      inHead = true;
    } else if (line.empty()) {
      inHead = false;
    } else if (inHead && line.size() > 13 && strncasecmp(line.data(), "content-type:", 13) == 0) {
      std::string_view value = line.substr(13);
      while (value.starts_with(' ')) value.remove_prefix(1);
      heads.back().contentType = std::string(value);
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return heads;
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
  svc->updater =
      std::make_shared<kestrivale::coreUpdater>([](const std::string&, bool) {}, kestrivale::updateReadCaps{});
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
  const std::vector<answerHead> heads = answerHeads(out);
  if (input.find(kToken) == std::string_view::npos) {
    // A redirect may well carry "application/json" in its path: the
    // answers' own media types are what count.
    for (const answerHead& head : heads) {
      require(head.code == 404 || head.code == 301 || head.code == 400 || head.code == 414 || head.code == 431 ||
                  head.code == 505,
              "without the token only 404, a redirect or the server's own errors");
      require(!head.contentType.starts_with("application/json"), "without the token no JSON answer");
    }
    require(svc->updater->status() == before, "without the token nothing changes");
  }
  return 0;
}
