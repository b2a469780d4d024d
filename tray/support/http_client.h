// A small HTTP client over libcurl for the program's few GET requests: the
// update feed, the installer image and the server child's readiness.
//
// It speaks only http and https, for the request and for every redirect,
// checks https certificates against the system's trust store, follows at
// most a fixed number of redirects (301, 302, 303, 307 and 308 with a
// Location; any other answer is the final one) and has no time-out of its
// own: the caller's deadline is the one limit of the whole exchange. The answer's
// head and body are handed to callbacks as they arrive, so a body is never
// held whole unless the caller keeps it.
//
// curl_global_init must have run (in main, before any thread starts).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kestrivale {

struct httpGetRequest {
  std::string url;
  // "Name: value", sent as given to the URL's own scheme, host and port
  // only: a redirect elsewhere goes without them, as credentials do.
  std::vector<std::string> headers;
  std::chrono::steady_clock::time_point deadline;
  long maxRedirects = 10;
  // Never through a proxy, whatever the environment's proxy variables say:
  // for requests to our own loopback server, which must not leave the machine.
  bool direct = false;
};

// The head of the answer that ends the redirect chain.
struct httpHead {
  long status = 0;
  std::string reason;  // as the server sent it; the standard phrase when it sent none
  // "404 Not Found": the code and the reason phrase.
  std::string statusText() const;
};

struct httpGetOutcome {
  // Set once the final answer's head has arrived (and was handed to onHead).
  std::optional<httpHead> head;
  // A transport failure: name resolution, connection, TLS, a redirect that
  // is refused, a cut-off body, the deadline. Before the head arrived when
  // `head` is empty, while reading the body otherwise. Empty when the body
  // was read to its end or a callback stopped the transfer.
  std::optional<Error> error;
  // A callback asked to end the transfer early; not a failure.
  bool stopped = false;
};

// Either callback returns false to end the transfer at once. onHead runs
// once, before any body bytes; onBody receives the body in pieces of at
// most the client's buffer size (a fixed buffer reused between calls).
using httpHeadCallback = std::function<bool(const httpHead&)>;
using httpBodyCallback = std::function<bool(std::string_view)>;

httpGetOutcome httpGet(const httpGetRequest& request, const httpHeadCallback& onHead, const httpBodyCallback& onBody);

// A GET whose answer is read for its first JSON value only: the body of a
// 200 answer is kept up to the end of that value and at most maxBytes of
// it, and the deadline bounds the exchange up to that end. The status and
// any transport error are in `outcome`; the decoding is the caller's.
struct httpJsonAnswer {
  httpGetOutcome outcome;
  std::string body;
  bool complete = false;  // body holds a whole first value
};
httpJsonAnswer httpGetJsonValue(const httpGetRequest& request, size_t maxBytes);

// The standard reason phrase of a status code; "" for codes without one.
std::string_view httpStatusPhrase(long status);

}  // namespace kestrivale
