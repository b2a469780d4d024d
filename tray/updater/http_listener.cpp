// Beast parses requests and writes answers; the sockets, the connection
// loop with its header time limit, and the cap are ours.
//
// Sockets are opened here with SOCK_CLOEXEC rather than through Asio, which
// opens and accepts without it.
#include "updater/http_listener.h"

#include "support/threads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrivale {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using steadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kHeaderBytes = 1 << 20;
// What a connection holds of unparsed input: a header up to its limit, and
// then some. The parser keeps a chunk line or a trailer whole until it ends,
// so without a cap an endless one would take all memory.
constexpr std::size_t kReadBufferBytes = kHeaderBytes + (64 << 10);
constexpr std::size_t kMostConnections = 128;
// The usual soft open-file limit of a desktop session, for when the real
// one cannot be read.
constexpr rlim_t kAssumedOpenFiles = 256;

// A connected socket as Beast's synchronous stream. Reads wait at most until
// the deadline when one is set; with armOnFirstByte the deadline is set that
// long after the first bytes arrive.
class socketStream {
 public:
  explicit socketStream(int fd) : fd_(fd) {}

  void setDeadline(steadyClock::time_point at) {
    deadline_ = at;
    arm_.reset();
  }
  void armOnFirstByte(std::chrono::milliseconds limit) {
    deadline_.reset();
    arm_ = limit;
  }
  void clearDeadline() {
    deadline_.reset();
    arm_.reset();
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    net::mutable_buffer into;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      into = net::mutable_buffer(*it);
      if (into.size() > 0) break;
    }
    if (into.size() == 0) return 0;
    if (!waitReadable(ec)) return 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
      if (n > 0) {
        if (arm_) setDeadline(steadyClock::now() + *arm_);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec.assign(errno, beast::system_category());
      return 0;
    }
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      // MSG_NOSIGNAL: a client that has gone is an error here, not SIGPIPE.
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec.assign(errno, beast::system_category());
      return 0;
    }
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  bool waitReadable(beast::error_code& ec) {
    if (!deadline_) return true;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - steadyClock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (r > 0) return true;  // data, end or failure: recv tells which
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return false;
      }
    }
  }

  int fd_;
  std::optional<steadyClock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> arm_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::gmtime_r(&now, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// The server's own answer to a request it cannot take; the connection ends.
void writeServerError(socketStream& stream, std::string_view statusLine) {
  std::string out = "HTTP/1.1 ";
  out += statusLine;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += statusLine;
  beast::error_code ec;
  net::write(stream, net::buffer(out), ec);
}

// Told each change of phase; false when the connection has been pushed out
// meanwhile, and its handler must not run.
using phaseObserver = std::function<bool(httpListener::phase)>;

void serveRequests(int fd, const httpHandler& handler, std::chrono::milliseconds headerLimit,
                   steadyClock::time_point accepted, const phaseObserver& observe) {
  socketStream stream(fd);
  beast::flat_buffer buffer(kReadBufferBytes);
  for (bool first = true;; first = false) {
    http::request_parser<discardBody> parser;
    parser.header_limit(kHeaderBytes);
    parser.body_limit(boost::none);
    // The first request's header must come within the limit of the accept;
    // a later one's within the limit of its first bytes. Idle time between
    // requests has no limit.
    if (first) stream.setDeadline(accepted + headerLimit);
    else if (buffer.size() > 0) stream.setDeadline(steadyClock::now() + headerLimit);
    else stream.armOnFirstByte(headerLimit);
    beast::error_code ec;
    try {
      http::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // A single field name or value beyond what the parser can store (64 KiB).
      ec = http::error::header_limit;
    }
    stream.clearDeadline();
    if (ec) {
      // A time-out, a client that went away or a failed read: close
      // without a word. A request the parser refuses gets the server's own
      // error answer.
      const bool refused = ec.category() == beast::error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (ec == http::error::header_limit) writeServerError(stream, "431 Request Header Fields Too Large");
      else if (refused) writeServerError(stream, "400 Bad Request");
      break;
    }
    const httpRequest& req = parser.get();
    if (req.version() != 10 && req.version() != 11) {
      writeServerError(stream, "505 HTTP Version Not Supported: unsupported protocol version");
      break;
    }

    httpResponse res;
    res.version(req.version());
    // A connection pushed out after its header came gets no answer, so its
    // request must have no effect either.
    if (observe && !observe(httpListener::phase::handling)) break;
    const httpOutcome outcome = handler(req, res);
    if (observe) observe(httpListener::phase::writing);
    if (outcome == httpOutcome::badRequest) {
      writeServerError(stream, "400 Bad Request");
      break;
    }
    // A client waiting for "100 Continue" before it sends its body never
    // gets one (nobody reads the body), so the connection cannot go on.
    const bool bodyPending = !parser.is_done();
    const bool awaitsContinue = beast::iequals(req[http::field::expect], "100-continue");
    const bool keepAlive = req.keep_alive() && !(bodyPending && awaitsContinue);
    res.set(http::field::date, httpDate());
    res.prepare_payload();
    res.keep_alive(keepAlive);
    if (req.method() == http::verb::head) res.body().clear();  // the length stays as it would be
    http::write(stream, res, ec);
    if (ec) break;
    if (observe) observe(httpListener::phase::waiting);
    if (bodyPending && !awaitsContinue) {
      http::read(stream, buffer, parser, ec);
      if (ec) break;
    }
    if (!keepAlive) break;
  }
}

// Unread input at close would make the system reset the connection, which
// can destroy the last answer before the client has read it; so the write
// side ends first and what the client still sends is read away for a short
// while. The caller closes the socket.
void drainBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = steadyClock::now() + std::chrono::milliseconds(500);
  char scrap[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steadyClock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, scrap, sizeof scrap, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

Result<UniqueFd> openLoopbackListener(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return tl::unexpected(systemError("listen tcp 127.0.0.1:0: socket"));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return tl::unexpected(systemError("listen tcp 127.0.0.1:0: bind"));
  if (::listen(fd.get(), SOMAXCONN) != 0) return tl::unexpected(systemError("listen tcp 127.0.0.1:0: listen"));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return tl::unexpected(systemError("listen tcp 127.0.0.1:0: getsockname"));
  *port = ntohs(addr.sin_port);
  return fd;
}

void serveObserved(int fd, const httpHandler& handler, std::chrono::milliseconds headerLimit,
                   steadyClock::time_point accepted, const phaseObserver& observe) {
  try {
    serveRequests(fd, handler, headerLimit, accepted, observe);
  } catch (const std::exception&) {
    // Nothing a client sends may end the tray (an exception leaving a
    // connection's thread would): the connection just ends.
  }
}

}  // namespace

void serveHttpConnection(int fd, const httpHandler& handler, std::chrono::milliseconds headerLimit,
                         std::chrono::steady_clock::time_point accepted) {
  serveObserved(fd, handler, headerLimit, accepted, nullptr);
}

std::size_t connectionCapFor(rlim_t openFileLimit) {
  if (openFileLimit == RLIM_INFINITY) return kMostConnections;
  return std::clamp<std::size_t>(static_cast<std::size_t>(openFileLimit / 4), 1, kMostConnections);
}

httpListener::httpListener(options opts, std::size_t cap) : headerLimit_(opts.headerLimit), cap_(cap) {}

httpListener::~httpListener() {
  // Only when the accept loop ended on its own and stop was never called.
  if (acceptThread_.joinable()) acceptThread_.detach();
}

Result<std::shared_ptr<httpListener>> httpListener::open(options opts) {
  // The sockets first: a failure leaves nothing else made.
  int port = 0;
  auto listener = openLoopbackListener(&port);
  if (!listener) return tl::unexpected(listener.error());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return tl::unexpected(systemError("listen tcp 127.0.0.1:0: pipe"));
  UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
  std::size_t cap = opts.maxConnections;
  if (cap == 0) {
    rlimit limit{};
    cap = connectionCapFor(::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : kAssumedOpenFiles);
  }
  std::shared_ptr<httpListener> made(new httpListener(opts, cap));
  made->port_ = port;
  made->listener_ = std::move(*listener);
  made->wakeRead_ = std::move(wakeRead);
  made->wakeWrite_ = std::move(wakeWrite);
  return made;
}

Status httpListener::start(httpHandler handler) {
  handler_ = std::move(handler);
  if (!startThread(acceptThread_, [self = shared_from_this()] { self->acceptLoop(); }))
    return Error{"http listener: cannot start its thread"};
  return std::nullopt;
}

void httpListener::wake() {
  const char byte = 0;
  // A full pipe already holds a wake-up.
  while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

// Whether a new connection fits now (nullopt), else how long to wait
// before looking again (-1: until woken). When all places are taken, the
// connection that has waited longest without running its handler is shut
// down, and the caller waits until its thread has closed it. Connections
// whose handler runs are never chosen; one still writing its answer is
// waited for, and taken only once it has been at it longer than a header
// may take: a client that does not read.
std::optional<int> httpListener::makeRoom() {
  std::lock_guard lock(mu_);
  if (connections_.size() < cap_) return std::nullopt;
  waitingForRoom_ = true;
  connection* oldest = nullptr;
  for (auto& [id, c] : connections_) {
    // One closed at a time: a connection shut down before, or one whose
    // thread is closing it, makes the room.
    if (c.evicted || c.fd < 0) return -1;
    if (c.state != phase::handling && (!oldest || c.since < oldest->since)) oldest = &c;
  }
  if (!oldest) return -1;
  const auto now = steadyClock::now();
  if (oldest->state == phase::writing && oldest->since + headerLimit_ > now)
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(oldest->since + headerLimit_ - now).count());
  oldest->evicted = true;
  // Wakes its thread wherever it waits on the socket; the thread closes it.
  ::shutdown(oldest->fd, SHUT_RDWR);
  return -1;
}

void httpListener::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  int pause = -1;  // poll's time-out while the listener is not watched; -1 waits for ever
  bool watchListener = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    pollfd fds[2] = {{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    const int r = ::poll(fds, watchListener ? 2 : 1, watchListener ? -1 : pause);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      char scrap[64];
      while (::read(wakeRead_.get(), scrap, sizeof scrap) > 0) {
      }
    }
    if (!watchListener) {
      // Woken or the pause is over: look at the listener again.
      watchListener = true;
      pause = -1;
      continue;
    }
    if (r <= 0 || fds[1].revents == 0) continue;
    if (const std::optional<int> wait = makeRoom()) {
      watchListener = false;
      pause = *wait;
      continue;
    }
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    const auto accepted = steadyClock::now();
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources for now: try again a little later.
        watchListener = false;
        pause = static_cast<int>(backoff.count());
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
        continue;
      return;
    }
    backoff = std::chrono::milliseconds(5);
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      connections_.emplace(id, connection{fd, phase::waiting, accepted});
    }
    if (!startWithStack([self = shared_from_this(), id, fd, accepted] { self->serveAccepted(id, fd, accepted); },
                        kConnectionStackBytes)) {
      forget(id, fd);
    }
  }
}

void httpListener::serveAccepted(std::uint64_t id, int fd, steadyClock::time_point accepted) {
  serveObserved(fd, handler_, headerLimit_, accepted, [this, id](phase now) { return setPhase(id, now); });
  drainBeforeClose(fd);
  forget(id, fd);
}

bool httpListener::setPhase(std::uint64_t id, phase now) {
  bool wakeLoop = false;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    // Chosen to make room: it stays as it was, so the thread just closes it.
    if (it->second.evicted) return false;
    it->second.state = now;
    // A handler's end starts both the wait for the next request and the
    // writing of the answer.
    if (now == phase::writing) it->second.since = steadyClock::now();
    wakeLoop = waitingForRoom_ && now != phase::handling;
    if (wakeLoop) waitingForRoom_ = false;
  }
  if (wakeLoop) wake();
  return true;
}

// Closes a connection's socket; it counts against the cap until closed.
// Stop never touches a socket marked closing, so a reused descriptor is safe.
void httpListener::forget(std::uint64_t id, int fd) {
  {
    std::lock_guard lock(mu_);
    connections_.at(id).fd = -1;
  }
  ::close(fd);
  bool wakeLoop = false;
  {
    std::lock_guard lock(mu_);
    connections_.erase(id);
    wakeLoop = waitingForRoom_;
    waitingForRoom_ = false;
  }
  if (wakeLoop) wake();
}

void httpListener::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  wake();
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.reset();  // from here connections are refused
  // Shutting a socket down wakes a thread blocked on it and ends the
  // connection for the client at once; each thread closes its own socket
  // when it notices, a running handler's once it has finished.
  std::lock_guard lock(mu_);
  for (auto& [id, c] : connections_)
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
}

}  // namespace kestrivale
