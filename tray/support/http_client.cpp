#include "support/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "platform_darwin/system/system.h"
#include "support/json_fields.h"

namespace kestrivale {

namespace {

// Big enough that a fast loopback download costs few callbacks and writes.
constexpr long kBufferSize = 256 * 1024;

constexpr const char* kDeadlineText = "request deadline exceeded";

struct transfer {
  const httpHeadCallback* onHead = nullptr;
  const httpBodyCallback* onBody = nullptr;
  // The answer whose head is being read; a redirect starts another.
  long status = 0;
  std::string reason;
  std::string location;  // its first non-empty Location header
  // The answer is a redirect to follow: the transfer was ended at its head.
  bool redirect = false;
  std::optional<httpHead> head;
  bool stopped = false;
};

// The redirects to follow; any other answer ends the chain, another 3xx
// with a Location included.
bool followed(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found": the code and what follows it.
void parseStatusLine(std::string_view line, transfer& t) {
  t.status = 0;
  t.reason.clear();
  t.location.clear();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  line.remove_prefix(sp);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  size_t i = 0;
  long code = 0;
  while (i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9') code = code * 10 + (line[i++] - '0');
  t.status = code;
  t.reason = std::string(trim(line.substr(i)));
}

// Hands the head to the caller; false when the caller wants no more.
bool deliverHead(transfer& t, long status, const std::string& reason) {
  httpHead h;
  h.status = status;
  h.reason = reason.empty() ? std::string(httpStatusPhrase(status)) : reason;
  t.head = h;
  if (*t.onHead && !(*t.onHead)(*t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const size_t len = size * count;
  if (t.head) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    parseStatusLine(trim(line), t);
    return len;
  }
  line = trim(line);
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && t.location.empty() &&
        equalsIgnoreCase(trim(line.substr(0, colon)), "location"))
      t.location = std::string(trim(line.substr(colon + 1)));
    return len;
  }
  // End of one answer's head. 1xx answers are skipped by curl. A redirect's
  // body is never wanted: the transfer ends here and httpGet asks anew.
  if (t.status < 200) return len;
  if (followed(t.status) && !t.location.empty()) {
    t.redirect = true;
    return 0;
  }
  return deliverHead(t, t.status, t.reason) ? len : 0;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const size_t len = size * count;
  if (t.stopped) return 0;
  if (!t.head) {
    // A head we could not read line by line: take what curl knows.
    if (!deliverHead(t, t.status, t.reason)) return 0;
  }
  if (*t.onBody && !(*t.onBody)(std::string_view(data, len))) {
    t.stopped = true;
    return 0;
  }
  return len;
}

// Whether the URL names http or https itself. curl would guess http for a
// URL without a scheme ("127.0.0.1:8080/x"); such a URL is refused instead.
bool namesHttpScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return equalsIgnoreCase(scheme, "http") || equalsIgnoreCase(scheme, "https");
}

struct curlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The URL a Location names, read against the URL that answered with it, as
// curl reads it when it follows redirects by itself.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags | CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Scheme, host and port of a URL, the port spelled out when the scheme's
// default is meant; nullopt when curl cannot read it.
std::optional<std::string> originOf(const std::string& url) {
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK)
      return std::nullopt;
    for (const char* c = text; *c; ++c) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    origin += '\n';
    curl_free(text);
  }
  return origin;
}

// libcurl opens its connections without close-on-exec; a child spawned
// meanwhile must inherit none of them. No option reaches the rest of what
// libcurl (7.88) opens itself: the socket pair it keeps for its wake-up
// through each transfer, the socket pair of its threaded name lookup, and
// the brief datagram socket that probes for IPv6; nor the TLS library's
// reading of its configuration and trust store. The spawn's closing of
// every descriptor above 2 covers those.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = sys::closeOnExecSocket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using headerList = std::unique_ptr<curl_slist, slistDeleter>;

constexpr const char* kRequestText = "cannot create HTTP request";

httpGetOutcome failedWith(std::string text) {
  httpGetOutcome out;
  out.error = Error{std::move(text)};
  return out;
}

// The caller's headers as curl takes them; nothing when one cannot be added.
std::optional<headerList> headerListOf(const std::vector<std::string>& lines) {
  headerList headers;
  for (const auto& h : lines) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return std::nullopt;
    (void)headers.release();
    headers.reset(next);
  }
  return headers;
}

// Everything but the URL and the time left, which each hop of the redirect
// chain sets anew. Every option counts: without the protocol list the
// request must not go out at all. Redirects are followed by httpGet rather
// than by curl, which would also follow any other 3xx that names a Location.
bool setOptions(CURL* c, const httpGetRequest& request, curl_slist* headers, transfer& t, char* errbuf) {
  bool ok = true;
  ok &= curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  // At the time-out, leave a name lookup that is still running to finish on
  // its own thread instead of waiting for it: the deadline is the limit.
  ok &= curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  // The empty text turns proxies off; otherwise curl takes them from the environment.
  if (request.direct) ok &= curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK;
  if (headers) ok &= curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openSocket) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeaderLine) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBodyBytes) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  return ok;
}

// Aims the transfer at url with the time left before the deadline.
Result<void> aimAt(CURL* c, const std::string& url, std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return failure(kDeadlineText);
  if (!namesHttpScheme(url)) return failure("URL scheme not supported (only http and https are)");
  // Rounded up: a zero would mean no limit at all to curl.
  const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs)) != CURLE_OK)
    return failure(kRequestText);
  return {};
}

// Moves url to the Location of the redirect just answered. The caller's
// headers (the readiness token among them) are meant for the URL asked
// first, of the given origin; once a redirect leads elsewhere they stay
// behind.
Result<void> followRedirect(CURL* c, const transfer& t, std::string& url, const std::optional<std::string>& origin,
                            headerList& headers) {
  auto next = resolveLocation(url, t.location);
  if (!next) return failure("redirect to an invalid URL: " + t.location);
  url = std::move(*next);
  if (headers && (!origin || originOf(url) != origin)) {
    if (curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr) != CURLE_OK) return failure(kRequestText);
    headers.reset();
  }
  return {};
}

// What the transfer of the chain's last answer came to.
httpGetOutcome outcomeOf(CURL* c, CURLcode rc, transfer& t, const char* errbuf) {
  if (rc == CURLE_OK && !t.head && !t.stopped) {
    // An answer with neither a head line we could read nor a body.
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    deliverHead(t, code, t.reason);
  }
  httpGetOutcome out;
  out.head = t.head;
  out.stopped = t.stopped;
  if (rc != CURLE_OK && !t.stopped) out.error = Error{errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)};
  return out;
}

}  // namespace

std::string httpHead::statusText() const {
  std::string s = std::to_string(status);
  if (!reason.empty()) s += " " + reason;
  return s;
}

httpGetOutcome httpGet(const httpGetRequest& request, const httpHeadCallback& onHead, const httpBodyCallback& onBody) {
  std::unique_ptr<CURL, curlDeleter> curl(curl_easy_init());
  if (!curl) return failedWith("cannot create HTTP client");
  std::optional<headerList> headers = headerListOf(request.headers);
  if (!headers) return failedWith(kRequestText);
  transfer t;
  t.onHead = &onHead;
  t.onBody = &onBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  if (!setOptions(c, request, headers->get(), t, errbuf)) return failedWith(kRequestText);

  std::string url = request.url;
  const std::optional<std::string> origin = originOf(url);
  for (long redirects = 0;; ++redirects) {
    if (auto aimed = aimAt(c, url, request.deadline); !aimed) return failedWith(std::move(aimed.error().text));
    t.redirect = false;
    errbuf[0] = '\0';
    const CURLcode rc = curl_easy_perform(c);
    if (!t.redirect) return outcomeOf(c, rc, t, errbuf);
    if (redirects >= request.maxRedirects)
      return failedWith("too many redirects (at most " + std::to_string(request.maxRedirects) + " are followed)");
    if (auto followed = followRedirect(c, t, url, origin, *headers); !followed)
      return failedWith(std::move(followed.error().text));
  }
}

httpJsonAnswer httpGetJsonValue(const httpGetRequest& request, size_t maxBytes) {
  jsonValueCollector body(maxBytes);
  bool late = false;
  auto onHead = [](const httpHead& head) { return head.status == 200; };
  auto onBody = [&](std::string_view data) {
    if (body.add(data)) return true;
    // Ending the transfer here is no error to curl, which looks at its
    // time-out only between pieces: whether the value came in time is
    // decided now.
    late = body.complete() && std::chrono::steady_clock::now() > request.deadline;
    return false;
  };
  httpJsonAnswer answer;
  answer.outcome = httpGet(request, onHead, onBody);
  if (late && !answer.outcome.error) answer.outcome.error = Error{kDeadlineText};
  answer.body = body.text();
  answer.complete = body.complete();
  return answer;
}

std::string_view httpStatusPhrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace kestrivale
