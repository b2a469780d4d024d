// Beast parses requests and writes answers; the sockets, the connection
// loop with its header time limit, and the cap are ours.
//
// Sockets are opened here closing on exec rather than through Asio, which
// opens and accepts without it.
#include "updater/http_listener.h"

#include "platform_darwin/system/system.h"
#include "support/threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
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

using steadyClock = std::chrono::steady_clock;

// Where one connection is, shared between its thread and the accept loop
// without a lock: the thread moves its phase on, the accept loop may mark
// it to end after its next answer or push it out, each by one exchange on
// the same word, so that a request whose first bytes the thread has taken
// is never pushed out.
class connectionSlot {
 public:
  enum phase : std::uint32_t {
    idle,        // waiting for a request, nothing of it taken yet
    receiving,   // reading a request's header
    handling,    // running the handler
    writing,     // writing the answer
    blocked,     // writing the answer, which the peer does not take
    discarding,  // reading away the body of a request already answered
    closing,     // done: reading away what still comes before the close
  };
  static constexpr std::uint32_t kPhase = 0xff;
  static constexpr std::uint32_t kEnding = 1u << 8;   // answer the next request with a close
  static constexpr std::uint32_t kEvicted = 2u << 8;  // pushed out: its socket has been shut down
  // Counts the thread's steps, so that the accept loop's exchange fails
  // when the thread has gone round to the phase the loop saw.
  static constexpr std::uint32_t kStep = 1u << 16;
  static constexpr std::uint32_t kSteps = 0xffffu << 16;

  connectionSlot(httpListener& listener, std::uint64_t number, int socket, steadyClock::time_point at)
      : owner(listener), id(number), fd(socket), accepted(at), since_(at.time_since_epoch().count()) {}

  httpListener& owner;
  const std::uint64_t id;
  const int fd;
  const steadyClock::time_point accepted;
  bool fdClosing = false;               // under the listener's lock: its thread closes fd; never touch it again
  steadyClock::time_point endingSince;  // under the listener's lock: when it was marked to end

  std::uint32_t load() const { return word_.load(); }
  static phase phaseOf(std::uint32_t word) { return static_cast<phase>(word & kPhase); }
  // The phase and the marks, without the step count.
  static std::uint32_t state(std::uint32_t word) { return word & ~kSteps; }
  steadyClock::rep since() const { return since_.load(std::memory_order_relaxed); }

  // The thread's steps. Each false: pushed out, so the connection ends.

  // The first bytes of a request are there; called before any is read.
  bool beginRequest() { return move(receiving); }
  // The header is whole: the handler may run. *closeAfter: its answer ends
  // the connection.
  bool beginHandler(bool* closeAfter) {
    std::uint32_t was = 0;
    if (!move(handling, &was)) return false;
    *closeAfter = was & kEnding;
    return true;
  }
  // Idle time counts from here: before its client can have the answer.
  void beginAnswer() {
    since_.store(steadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    move(writing);
  }
  // The peer has stopped taking the answer: it may be pushed out now.
  void writeBlocked() {
    move(blocked);
    if (owner.waitingForRoom_.load()) owner.wake();
  }
  bool writeResumed() { return move(writing); }
  bool discardingBody() {
    if (!move(discarding)) return false;
    wakeStarved();
    return true;
  }
  // A kept-alive connection waits for its next request, some of which may
  // already be in the buffer.
  bool awaitRequest(bool buffered) {
    if (!move(buffered ? receiving : idle)) return false;
    wakeStarved();
    return true;
  }
  // Done: whatever the drain before the close takes, it may be shut down
  // to make room. True when it was chosen to make room.
  bool close() {
    std::uint32_t was = 0;
    if (!move(closing, &was)) return true;
    wakeStarved();
    return was & kEnding;
  }

  // The accept loop's steps, under the listener's lock, each against the
  // word it saw; false when the thread has moved on meanwhile. A mark is
  // set only on a connection waiting for or reading a header, whose thread
  // reads it before the handler runs.

  bool markEnding(std::uint32_t seen) {
    if (!word_.compare_exchange_strong(seen, seen | kEnding)) return false;
    endingSince = steadyClock::now();
    return true;
  }
  bool pushOut(std::uint32_t seen) {
    if (!word_.compare_exchange_strong(seen, (seen & ~kEnding) | kEvicted)) return false;
    // Wakes its thread wherever it waits on the socket; the thread closes it.
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }

 private:
  // The accept loop found nothing that could give way: this one can now.
  void wakeStarved() {
    if (owner.starved_.load() && owner.starved_.exchange(false)) owner.wake();
  }

  // Moves to the phase, keeping the accept loop's mark; false once pushed
  // out. *before: the word it moved from.
  bool move(phase to, std::uint32_t* before = nullptr) {
    std::uint32_t was = word_.load();
    do {
      if (was & kEvicted) return false;
    } while (!word_.compare_exchange_weak(was, ((was + kStep) & kSteps) | (was & (kEnding | kEvicted)) | to));
    if (before) *before = was;
    return true;
  }

  std::atomic<std::uint32_t> word_{idle};
  std::atomic<steadyClock::rep> since_;
};

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

constexpr std::uint32_t kHeaderBytes = 1 << 20;
// What a connection holds of unparsed input: a header up to its limit, and
// then some. The parser keeps a chunk line or a trailer whole until it ends,
// so without a cap an endless one would take all memory.
constexpr std::size_t kReadBufferBytes = kHeaderBytes + (64 << 10);
constexpr std::size_t kMostConnections = 128;
// How long an idle connection told to end after its next answer may stay
// idle before it is shut down. A client that has just had its answer often
// has its next request on the way, and shutting the connection down then
// loses that request whatever the server does; one that is still idle
// after this long is not sending.
constexpr std::chrono::milliseconds kIdleGrace(150);
// The usual soft open-file limit of a desktop session, for when the real
// one cannot be read.
constexpr rlim_t kAssumedOpenFiles = 256;

// A connected socket as Beast's synchronous stream. Reads wait at most until
// the deadline when one is set; with armOnFirstByte the deadline is set that
// long after the first bytes arrive. With a slot, the first bytes of a
// request are announced to it before they are read, and a write the peer
// does not take is announced while it waits.
class socketStream {
 public:
  socketStream(int fd, connectionSlot* slot) : fd_(fd), slot_(slot) {}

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
  // Nothing of the next request has been taken yet.
  void awaitRequest() { awaiting_ = slot_ != nullptr; }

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
    if (awaiting_) {
      awaiting_ = false;
      if (!slot_->beginRequest()) {
        ec = net::error::connection_aborted;
        return 0;
      }
    }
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
    for (;;) {
      // A client that has gone is an error here, not SIGPIPE.
      const ssize_t n = sys::sendNoSignal(fd_, iov, count);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      // The send buffer holds megabytes and an answer is far smaller: a
      // full one means a peer that does not read.
      if (slot_) slot_->writeBlocked();
      pollfd p{fd_, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      if (slot_ && !slot_->writeResumed()) {
        ec = net::error::connection_aborted;
        return 0;
      }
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
    // Without a deadline recv would wait by itself; but the slot must hear
    // of a request's first bytes before they are taken.
    if (!deadline_ && !awaiting_) return true;
    for (;;) {
      int wait = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - steadyClock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return false;
        }
        wait = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, wait);
      if (r > 0) return true;  // data, end or failure: recv tells which
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return false;
      }
    }
  }

  int fd_;
  connectionSlot* slot_;
  bool awaiting_ = false;
  std::optional<steadyClock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> arm_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale; made once a second
// per thread, since gmtime takes the C library's time zone lock.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t madeAt = -1;
  thread_local char made[40];
  thread_local int length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != madeAt) {
    std::tm t{};
    ::gmtime_r(&now, &t);
    length = std::snprintf(made, sizeof made, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                           kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    madeAt = now;
  }
  return std::string_view(made, static_cast<std::size_t>(length));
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

void serveRequests(int fd, const httpHandler& handler, std::chrono::milliseconds headerLimit,
                   steadyClock::time_point accepted, connectionSlot* slot) {
  socketStream stream(fd, slot);
  beast::flat_buffer buffer(kReadBufferBytes);
  for (bool first = true;; first = false) {
    http::request_parser<discardBody> parser;
    parser.header_limit(kHeaderBytes);
    parser.body_limit(boost::none);
    // The first request's header must come within the limit of the accept;
    // a later one's within the limit of its first bytes. Idle time between
    // requests has no limit.
    if (!first && slot && !slot->awaitRequest(buffer.size() > 0)) break;
    if (buffer.size() == 0) stream.awaitRequest();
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
    // A body whose codings do not end in chunked has no length that can
    // be known: what follows cannot be told apart from the next request.
    if (req.find(http::field::transfer_encoding) != req.end() && !parser.chunked()) {
      writeServerError(stream, "400 Bad Request");
      break;
    }

    httpResponse res;
    res.version(req.version());
    // A connection pushed out gets no answer, so its request must have no
    // effect either.
    bool closeAfter = false;
    if (slot && !slot->beginHandler(&closeAfter)) break;
    const httpOutcome outcome = handler(req, res);
    if (slot) slot->beginAnswer();
    if (outcome == httpOutcome::badRequest) {
      writeServerError(stream, "400 Bad Request");
      break;
    }
    if (outcome == httpOutcome::targetTooLong) {
      writeServerError(stream, "414 URI Too Long");
      break;
    }
    // A client waiting for "100 Continue" before it sends its body never
    // gets one (nobody reads the body), so the connection cannot go on.
    const bool bodyPending = !parser.is_done();
    const bool awaitsContinue = beast::iequals(req[http::field::expect], "100-continue");
    const bool keepAlive = req.keep_alive() && !(bodyPending && awaitsContinue) && !closeAfter;
    res.set(http::field::date, httpDate());
    res.prepare_payload();
    res.keep_alive(keepAlive);
    if (req.method() == http::verb::head) res.body().clear();  // the length stays as it would be
    http::write(stream, res, ec);
    if (ec || !keepAlive) break;
    if (bodyPending && !awaitsContinue) {
      if (slot && !slot->discardingBody()) break;
      http::read(stream, buffer, parser, ec);
      if (ec) break;
    }
  }
}

// Unread input at close would make the system reset the connection, which
// can destroy the last answer before the client has read it; so the write
// side ends first and what the client still sends is read away for up to
// the wait. Shut down to make room, it still reads away what has come,
// since the end of input shows only after it. The caller closes the socket.
void drainBeforeClose(int fd, std::chrono::milliseconds wait) {
  ::shutdown(fd, SHUT_WR);
  const auto until = steadyClock::now() + wait;
  char scrap[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steadyClock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, scrap, sizeof scrap, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

// Whether the peer's bytes wait on the socket, unread.
bool bytesWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

Result<uniqueFd> openLoopbackListener(int* port) {
  uniqueFd fd(sys::closeOnExecSocket(AF_INET, SOCK_STREAM, 0, sys::blocking::no));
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

void serveGuarded(int fd, const httpHandler& handler, std::chrono::milliseconds headerLimit,
                  steadyClock::time_point accepted, connectionSlot* slot) {
  try {
    serveRequests(fd, handler, headerLimit, accepted, slot);
  } catch (const std::exception&) {
    // Nothing a client sends may end the tray (an exception leaving a
    // connection's thread would): the connection just ends.
  }
}

}  // namespace

void serveHttpConnection(int fd, const httpHandler& handler, std::chrono::milliseconds headerLimit,
                         std::chrono::steady_clock::time_point accepted) {
  serveGuarded(fd, handler, headerLimit, accepted, nullptr);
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
  if (!listener) return passOn(listener);
  int wake[2];
  if (sys::closeOnExecPipe(wake, sys::blocking::no) != 0)
    return tl::unexpected(systemError("listen tcp 127.0.0.1:0: pipe"));
  uniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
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

Result<void> httpListener::start(httpHandler handler) {
  handler_ = std::move(handler);
  if (!startThread(acceptThread_, [self = shared_from_this()] { self->acceptLoop(); }))
    return failure("http listener: cannot start its thread");
  return {};
}

void httpListener::wake() {
  const char byte = 0;
  // A full pipe already holds a wake-up.
  while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

// Whether a new connection fits now (nullopt), else how long to wait
// before looking again (-1: until woken). When all places are taken, one
// connection is chosen to give way, and the caller waits until its thread
// has closed it: one closing, blocked writing or reading away the body of
// a request already answered is shut down at once; else one whose next
// request is coming in (bytes on its socket or taken), or else the one
// idle the longest, is marked to close after answering its next request,
// and shut down if it is still idle after the grace. One connection gives
// way at a time.
std::optional<int> httpListener::makeRoom() {
  using slot = connectionSlot;
  std::lock_guard lock(mu_);
  if (connections_.size() < cap_) {
    waitingForRoom_ = false;
    starved_ = false;
    return std::nullopt;
  }
  // Set before looking, so that a connection becoming able to give way
  // after it was looked at sees the flag and wakes the loop.
  waitingForRoom_ = true;
  starved_ = true;

  // Chosen: the first of these classes, each its oldest.
  struct choice {
    slot* s = nullptr;
    std::uint32_t seen = 0;
    void offer(slot* c, std::uint32_t word) {
      if (!s || c->since() < s->since()) {
        s = c;
        seen = word;
      }
    }
  };
  choice stuck, coming, idle;
  slot* ending = nullptr;  // idle, marked to end: it goes after its next answer or the grace
  std::uint32_t endingSeen = 0;
  bool givingWay = false;
  for (auto& [id, c] : connections_) {
    const std::uint32_t word = c->load();
    const slot::phase at = slot::phaseOf(word);
    if ((word & slot::kEvicted) || c->fdClosing) givingWay = true;  // its thread is closing it
    else if (at == slot::closing || at == slot::blocked || at == slot::discarding) stuck.offer(c.get(), word);
    else if ((word & slot::kEnding) && at == slot::idle) {
      if (!ending || c->endingSince < ending->endingSince) {
        ending = c.get();
        endingSeen = word;
      }
    } else if (word & slot::kEnding) givingWay = true;  // closes after the answer it is at
    else if (at == slot::receiving) coming.offer(c.get(), word);
    else if (at == slot::idle) idle.offer(c.get(), word);
    // Handling or writing: never chosen; its thread wakes the loop when it
    // is done, should the loop find nothing else.
  }
  auto tried = [&](bool done) -> std::optional<int> {
    starved_ = false;
    return done ? -1 : 0;  // 0: it moved on meanwhile; look again at once
  };
  if (stuck.s) return tried(stuck.s->pushOut(stuck.seen));
  if (givingWay) return tried(true);
  if (ending) {
    starved_ = false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ending->endingSince + kIdleGrace - steadyClock::now());
    if (left.count() > 0) return static_cast<int>(left.count());
    // Its request has reached the socket: it is answered, and its close
    // wakes the loop.
    if (bytesWaiting(ending->fd)) return -1;
    return tried(ending->pushOut(endingSeen));
  }
  if (coming.s) return tried(coming.s->markEnding(coming.seen));
  if (idle.s) {
    // An idle one whose request has reached its socket goes first; else
    // the one idle the longest.
    slot* chosen = idle.s;
    std::uint32_t seen = idle.seen;
    for (auto& [id, c] : connections_) {
      const std::uint32_t word = c->load();
      if (slot::state(word) == slot::idle && !c->fdClosing && bytesWaiting(c->fd)) {
        chosen = c.get();
        seen = word;
        break;
      }
    }
    if (!chosen->markEnding(seen)) return tried(false);
    starved_ = false;
    return static_cast<int>(kIdleGrace.count());
  }
  return -1;
}

void httpListener::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  int pause = -1;  // poll's time-out while the listener is not watched; -1 waits for ever
  bool watchListener = true;
  while (!stopped_) {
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
    const int fd = sys::acceptCloseOnExec(listener_.get());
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
    connectionSlot* slot;
    {
      std::lock_guard lock(mu_);
      const std::uint64_t id = nextId_++;
      slot = connections_.emplace(id, std::make_unique<connectionSlot>(*this, id, fd, accepted)).first->second.get();
    }
    if (!startWithStack([self = shared_from_this(), slot] { self->serveAccepted(slot); }, kConnectionStackBytes))
      forget(slot->id);
  }
}

void httpListener::serveAccepted(connectionSlot* slot) {
  serveGuarded(slot->fd, handler_, headerLimit_, slot->accepted, slot);
  // One that makes room for a newcomer waits for nothing more: its client
  // has its answer, which says the connection ends.
  const bool madeRoom = slot->close();
  drainBeforeClose(slot->fd, madeRoom ? std::chrono::milliseconds(0) : std::chrono::milliseconds(500));
  forget(slot->id);
}

// Closes a connection's socket; it counts against the cap until closed.
// Nothing touches a socket marked closing, so a reused descriptor is safe;
// and the close itself is outside the lock, which the accept loop wants.
void httpListener::forget(std::uint64_t id) {
  int fd;
  {
    std::lock_guard lock(mu_);
    connectionSlot& slot = *connections_.at(id);
    slot.fdClosing = true;
    fd = slot.fd;
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  connections_.erase(id);
  if (waitingForRoom_) wake();
}

void httpListener::stop() {
  if (stopped_.exchange(true)) return;
  wake();
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.reset();  // from here connections are refused
  // Shutting a socket down wakes a thread blocked on it and ends the
  // connection for the client at once; each thread closes its own socket
  // when it notices, a running handler's once it has finished.
  std::lock_guard lock(mu_);
  for (auto& [id, c] : connections_)
    if (!c->fdClosing) ::shutdown(c->fd, SHUT_RDWR);
}

}  // namespace kestrivale
