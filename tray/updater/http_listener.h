// The plumbing of a small loopback HTTP service: the listener, the
// connection loop with its header time limit, and the cap on the
// connections it holds. Routes and answers belong to whoever hands it a
// handler.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/error.h"
#include "support/files.h"

namespace kestrivale {

// Request bodies are never handed to a handler; the loop reads them away so
// that the connection can carry the next request.
struct discardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using httpRequest = boost::beast::http::request<discardBody>;
using httpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What a handler decided beside its answer: a bad request gets the loop's
// own 400 answer instead, a target too long to answer its 414; either way
// the connection ends.
enum class httpOutcome { answered, badRequest, targetTooLong };
// The longest header value the serializer can carry.
inline constexpr std::size_t kMaxFieldValueBytes = 65533;
using httpHandler = std::function<httpOutcome(const httpRequest&, httpResponse&)>;

// Serves the requests that arrive on one connected socket, one after
// another, until the client ends the connection, a header misses its time
// limit or a read or write fails. The first request's header must be whole
// within headerLimit of `accepted`, a later one's within headerLimit of its
// first bytes; idle time between requests, bodies and answers have no
// limit. Never throws; the socket is left open for the caller. For the
// fuzz target, which drives one connection without a listener.
void serveHttpConnection(int fd, const httpHandler& handler, std::chrono::milliseconds headerLimit,
                         std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now());

// How many connections a service holds under the given open-file limit:
// a quarter of it, at most 128. The rest stays with the tray, whose
// server start needs a log file and three pipes at any time.
std::size_t connectionCapFor(rlim_t openFileLimit);

// Stack of a connection's thread. A handler may run an HTTP request of its
// own on it; the sanitizers' larger frames get room to spare.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kConnectionStackBytes = 1 << 20;
#else
inline constexpr std::size_t kConnectionStackBytes = 256 << 10;
#endif

class connectionSlot;

// A TCP listener on 127.0.0.1 serving each connection on a thread of its
// own. It holds at most maxConnections at once. When a new one comes while
// all are taken, one gives way: first a connection that is closing or whose
// answer cannot be written (its peer does not read) is closed at once; else
// one whose next request is coming in, or else the one idle the longest, is
// answered once more and then closed, or closed if it stays idle for a
// short grace. A connection whose handler runs is never chosen, nor one
// whose next request has arrived closed before its answer; where none may
// give way, the new one waits in the system's backlog.
class httpListener : public std::enable_shared_from_this<httpListener> {
 public:
  struct options {
    std::chrono::milliseconds headerLimit = std::chrono::seconds(3);
    std::size_t maxConnections = 0;  // 0: connectionCapFor the open-file limit now
  };

  // Opens the listener on a port the system chooses; connections wait in
  // the backlog until start.
  static Result<std::shared_ptr<httpListener>> open(options opts);
  ~httpListener();
  httpListener(const httpListener&) = delete;
  httpListener& operator=(const httpListener&) = delete;

  int port() const { return port_; }

  // Starts accepting on a thread of its own, each request answered by the
  // handler. Called once.
  Result<void> start(httpHandler handler);
  // Closes the listener, then every connection at once, without waiting
  // for running handlers (what they write is lost). Later calls do nothing.
  void stop();

 private:
  friend class connectionSlot;

  httpListener(options opts, std::size_t cap);
  void acceptLoop();
  std::optional<int> makeRoom();
  void serveAccepted(connectionSlot* slot);
  void forget(std::uint64_t id);
  void wake();

  httpHandler handler_;  // set by start, before any connection
  const std::chrono::milliseconds headerLimit_;
  const std::size_t cap_;
  int port_ = 0;
  uniqueFd listener_;
  uniqueFd wakeRead_, wakeWrite_;  // a byte here makes the accept loop look again
  std::thread acceptThread_;

  // Held to add, remove or choose among connections, never per request.
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<connectionSlot>> connections_;
  std::uint64_t nextId_ = 0;
  std::atomic<bool> stopped_{false};
  // The accept loop waits for room: a connection's end wakes it.
  std::atomic<bool> waitingForRoom_{false};
  // ... and found no connection that may give way: one that becomes able to
  // wakes it too.
  std::atomic<bool> starved_{false};
};

}  // namespace kestrivale
