// The loopback control service: Beast parses requests and writes answers;
// the sockets, the connection loop with its header time limit, the router
// and the handlers are ours.
//
// Sockets are opened here with SOCK_CLOEXEC rather than through Asio, which
// opens and accepts without it.
#include "updater/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "platform_darwin/desktop.h"
#include "support/json_fields.h"
#include "support/markup.h"
#include "support/path.h"
#include "updater/install_sequence.h"

namespace kestrivale {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using steadyClock = std::chrono::steady_clock;

constexpr std::string_view kTokenHeader = "x-kestrivale-desktop-token";
constexpr std::uint32_t kHeaderBytes = 1 << 20;
// What a connection holds of unparsed input: a header up to its limit, and
// then some. The parser keeps a chunk line or a trailer whole until it ends,
// so without a cap an endless one would take all memory.
constexpr std::size_t kReadBufferBytes = kHeaderBytes + (64 << 10);

// ---- JSON ----

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t n = utf8SequenceLength(s, i); n == 0) {
      // A byte that starts no character cannot go into JSON text as it is.
      out += "\\ufffd";
    } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in JavaScript source.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.append(s.substr(i, n));
      i += n - 1;
    }
  }
  out += '"';
}

void appendJSONOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) appendJSONString(out, *s);
  else out += "null";
}

std::string encodeFolderJSON(const std::string& path) {
  std::string out = "{\"path\":";
  appendJSONString(out, path);
  out += "}\n";
  return out;
}

// ---- HTTP pieces ----

// Request bodies are never read by a handler; the parser drops them so that
// the connection can carry the next request.
struct discardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using request = http::request<discardBody>;
using response = http::response<http::string_body>;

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

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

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

// The plain-text error answer: the text and a line feed, never sniffed.
void plainError(response& res, http::status status, std::string_view text) {
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body() = std::string(text) + "\n";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A path as it goes into a Location header: what may stand in a path
// stays, everything else is percent-encoded.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The query goes into the Location header as sent, save for bytes beyond
// ASCII, which a header value should not carry raw.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The path the router matches: decoded, rooted, without dot elements or
// repeated slashes, a trailing slash kept.
std::string routerCleanPath(const std::string& path) {
  if (path.empty()) return "/";
  const std::string rooted = path[0] == '/' ? path : "/" + path;
  std::string clean = cleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

struct requestTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // as sent, without its "?"
};

// Origin form ("/path?query") or absolute form ("http://host/path?query").
std::optional<requestTarget> parseTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    const size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  requestTarget out;
  const size_t q = target.find('?');
  if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
  auto path = percentDecode(target.substr(0, q));
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

// Closes a connection after its last answer. Unread input at close would
// make the system reset the connection, which can destroy that answer before
// the client has read it; so the write side ends first and what the client
// still sends is read away for a short while.
void closeGently(int fd) {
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
  ::close(fd);
}

// Starts work that outlives the request. When no thread can be made the
// work is dropped, as if it had failed at once.
template <class F>
void startDetached(F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
  } catch (const std::system_error&) {
  }
}

// ---- the service ----

struct controlService : std::enable_shared_from_this<controlService> {
  controlService(std::shared_ptr<coreUpdater> u, supervisor& s, std::string t, statusIconGetter tray,
                 std::chrono::milliseconds limit)
      : updater(std::move(u)), sup(s), token(std::move(t)), appTray(std::move(tray)), headerLimit(limit) {}

  const std::shared_ptr<coreUpdater> updater;
  supervisor& sup;
  const std::string token;
  const statusIconGetter appTray;
  const std::chrono::milliseconds headerLimit;

  UniqueFd listener;
  UniqueFd wakeRead, wakeWrite;  // a byte here ends the serve loop
  std::thread serveThread;

  // The descriptors of open connections. A connection thread removes its
  // own before it closes it, so stop never touches a closed (or reused)
  // descriptor.
  std::mutex mu;
  std::unordered_set<int> connections;
  bool stopped = false;

  ~controlService() {
    // Only when the serve loop ended on its own and stop was never called.
    if (serveThread.joinable()) serveThread.detach();
  }

  void serve();
  void serveConnection(int fd, steadyClock::time_point accepted);
  void serveRequests(int fd, steadyClock::time_point accepted);
  void stop();

  // What the router decided beside the answer.
  enum class outcome { answered, badRequest };
  outcome route(const request& req, response& res);

  bool authorize(const request& req, response& res);
  void writeStatus(response& res);
  void handleStatus(const request& req, response& res);
  void handleCheck(const request& req, response& res);
  void handleInstall(const request& req, response& res);
  void handleSelectFolder(const request& req, response& res);
};

bool controlService::authorize(const request& req, response& res) {
  std::string_view given;
  if (auto it = req.find(kTokenHeader); it != req.end()) given = it->value();
  const bool match = given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  if (!match) {
    plainError(res, http::status::not_found, "404 page not found");
    return false;
  }
  res.set(http::field::content_type, "application/json");
  return true;
}

void controlService::writeStatus(response& res) { res.body() = encodeStatusJSON(updater->status()); }

void controlService::handleStatus(const request& req, response& res) {
  if (!authorize(req, res) || req.method_string() != "GET") return;
  writeStatus(res);
}

void controlService::handleCheck(const request& req, response& res) {
  if (!authorize(req, res) || req.method_string() != "POST") return;
  startDetached([u = updater] { u->check(); });
  res.result(http::status::accepted);
  writeStatus(res);
}

void controlService::handleInstall(const request& req, response& res) {
  if (!authorize(req, res) || req.method_string() != "POST") return;
  if (updater->status().State != "ready") {
    plainError(res, http::status::conflict, R"({"error":"Update is not ready"})");
    return;
  }
  const supervisor::readiness answer = sup.updateReadiness();
  if (!answer.ready) {
    // The menu label stays: only the install sequence itself sets it.
    updater->setState("ready", updateWaitMessage(answer.reasons));
    plainError(res, http::status::conflict, R"({"error":"Background work must finish before installing"})");
    return;
  }
  res.result(http::status::accepted);
  writeStatus(res);
  statusbar::statusIcon* icon = appTray ? appTray() : nullptr;
  startDetached([u = updater, s = &sup, icon] { u->activate(*s, icon); });
}

void controlService::handleSelectFolder(const request& req, response& res) {
  if (!authorize(req, res) || req.method_string() != "POST") return;
  auto chosen = selectFolder();
  if (!chosen) {
    plainError(res, http::status::internal_server_error, R"({"error":"Folder picker failed"})");
    return;
  }
  res.body() = encodeFolderJSON(*chosen);
}

controlService::outcome controlService::route(const request& req, response& res) {
  // CONNECT names an authority ("host:port"), read as a URL without a path,
  // which no route has; nor is it cleaned.
  const bool connect = req.method() == http::verb::connect;
  std::string_view raw = req.target();
  std::string authority;
  if (connect && !raw.starts_with('/')) raw = authority = "http://" + std::string(raw);
  auto target = parseTarget(raw);
  if (!target) return outcome::badRequest;
  if (!connect) {
    const std::string clean = routerCleanPath(target->path);
    if (clean != target->path) {
      std::string location = escapePath(clean);
      if (!target->rawQuery.empty()) location += "?" + target->rawQuery;
      res.result(http::status::moved_permanently);
      res.set(http::field::location, hexEscapeNonASCII(location));
      const auto method = req.method_string();
      if (method == "GET" || method == "HEAD") res.set(http::field::content_type, "text/html; charset=utf-8");
      if (method == "GET") res.body() = "<a href=\"" + escapeMarkup(location) + "\">Moved Permanently</a>.\n\n";
      return outcome::answered;
    }
  }
  const std::string& path = target->path;
  if (path == "/status") handleStatus(req, res);
  else if (path == "/check") handleCheck(req, res);
  else if (path == "/install") handleInstall(req, res);
  else if (path == "/select-folder") handleSelectFolder(req, res);
  else plainError(res, http::status::not_found, "404 page not found");
  return outcome::answered;
}

void controlService::serveConnection(int fd, steadyClock::time_point accepted) {
  try {
    serveRequests(fd, accepted);
  } catch (const std::exception&) {
    // Nothing a client sends may end the tray (an exception leaving this
    // thread would): the connection just ends.
  }
  {
    std::lock_guard lock(mu);
    connections.erase(fd);
  }
  closeGently(fd);
}

void controlService::serveRequests(int fd, steadyClock::time_point accepted) {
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
    const request& req = parser.get();
    if (req.version() != 10 && req.version() != 11) {
      writeServerError(stream, "505 HTTP Version Not Supported: unsupported protocol version");
      break;
    }

    response res;
    res.version(req.version());
    if (route(req, res) == outcome::badRequest) {
      writeServerError(stream, "400 Bad Request");
      break;
    }
    // A client waiting for "100 Continue" before it sends its body never
    // gets one (nobody reads the body), so the connection cannot go on.
    const bool bodyPending = !parser.is_done();
    const bool awaitsContinue = equalsIgnoreCase(req[http::field::expect], "100-continue");
    const bool keepAlive = req.keep_alive() && !(bodyPending && awaitsContinue);
    res.set(http::field::date, httpDate());
    res.prepare_payload();
    res.keep_alive(keepAlive);
    if (req.method() == http::verb::head) res.body().clear();  // the length stays as it would be
    http::write(stream, res, ec);
    if (ec) break;
    if (bodyPending && !awaitsContinue) {
      http::read(stream, buffer, parser, ec);
      if (ec) break;
    }
    if (!keepAlive) break;
  }
}

void controlService::serve() {
  auto backoff = std::chrono::milliseconds(5);
  int pause = -1;  // poll's time-out after a failed accept; -1 waits for ever
  for (;;) {
    pollfd fds[2] = {{wakeRead.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    const int r = ::poll(fds, pause < 0 ? 2 : 1, pause);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    pause = -1;
    if (r <= 0 || fds[1].revents == 0) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    const auto accepted = steadyClock::now();
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources for now: try again a little later.
        pause = static_cast<int>(backoff.count());
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
        continue;
      return;
    }
    backoff = std::chrono::milliseconds(5);
    {
      std::lock_guard lock(mu);
      connections.insert(fd);
    }
    try {
      std::thread([self = shared_from_this(), fd, accepted] { self->serveConnection(fd, accepted); }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(mu);
        connections.erase(fd);
      }
      ::close(fd);
    }
  }
}

void controlService::stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
  }
  const char byte = 0;
  while (::write(wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  if (serveThread.joinable()) serveThread.join();
  listener.reset();  // from here connections are refused
  // Shutting a socket down wakes a thread blocked on it and ends the
  // connection for the client at once; each thread closes its own socket
  // when it notices, a running handler's once it has finished.
  std::lock_guard lock(mu);
  for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
}

Result<UniqueFd> openListener() {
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
  return fd;
}

}  // namespace

std::string encodeStatusJSON(const publicUpdateStatus& status) {
  std::string out = "{\"state\":";
  appendJSONString(out, status.State);
  out += ",\"currentVersion\":";
  appendJSONString(out, status.CurrentVersion);
  out += ",\"availableVersion\":";
  appendJSONOptional(out, status.AvailableVersion);
  out += ",\"message\":";
  appendJSONOptional(out, status.Message);
  out += "}\n";
  return out;
}

controlServerStart startUpdateControlServer(std::shared_ptr<coreUpdater> updater, supervisor& sup,
                                            const std::string& token, statusIconGetter appTray,
                                            std::chrono::milliseconds headerLimit) {
  auto nothing = [] {};
  auto listener = openListener();
  if (!listener) return {"", nothing, listener.error()};
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {"", nothing, systemError("listen tcp 127.0.0.1:0: getsockname")};
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return {"", nothing, systemError("listen tcp 127.0.0.1:0: pipe")};

  auto svc = std::make_shared<controlService>(std::move(updater), sup, token, std::move(appTray), headerLimit);
  svc->listener = std::move(*listener);
  svc->wakeRead.reset(wake[0]);
  svc->wakeWrite.reset(wake[1]);
  try {
    svc->serveThread = std::thread([svc] { svc->serve(); });
  } catch (const std::system_error& e) {
    return {"", nothing, Error{std::string("control service: ") + e.what()}};
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return {url, [svc] { svc->stop(); }, std::nullopt};
}

}  // namespace kestrivale
