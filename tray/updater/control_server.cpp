// The loopback control service: the router, the four routes and their
// exact answers. The connections themselves are served by httpListener.
#include "updater/control_server.h"

#include <openssl/crypto.h>

#include <optional>
#include <string_view>

#include "platform_darwin/desktop.h"
#include "support/json_writer.h"
#include "support/markup.h"
#include "support/path.h"
#include "support/threads.h"
#include "support/url.h"
#include "updater/http_listener.h"
#include "updater/install_sequence.h"

namespace kestrivale {

namespace {

namespace http = boost::beast::http;

// authorize reads the desktop token from this header on every route.
constexpr std::string_view kTokenHeader = "x-kestrivale-desktop-token";

// ---- JSON ----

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

using request = httpRequest;
using response = httpResponse;

// The plain-text error answer: the text and a line feed, never sniffed.
void plainError(response& res, http::status status, std::string_view text) {
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  // The body is the text and a line feed, for example "404 page not found\n".
  res.body() = std::string(text) + "\n";
}

// A path as it goes into a Location header: what may stand in a path
// stays, everything else is percent-encoded.
std::string escapePath(std::string_view path) {
  // Only letters, digits and "-_.~$&+,/:;=@" are kept; "%" is not, so a decoded path "/a b%"
  // becomes "/a%20b%25" with upper-case hex.
  return percentEncode(path, "0123456789ABCDEF", [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The query goes into the Location header as sent, save for bytes beyond
// ASCII, which a header value should not carry raw.
std::string hexEscapeNonASCII(std::string_view s) {
  // Only bytes 0x80 and above are escaped, in lower-case hex; "%", spaces and other ASCII pass as
  // they are.
  return percentEncode(s, "0123456789abcdef", [](unsigned char c) { return c < 0x80; });
}

// The path the router matches: decoded, rooted, without dot elements or
// repeated slashes, a trailing slash kept.
std::string routerCleanPath(const std::string& path) {
  if (path.empty()) return "/";
  const std::string rooted = path[0] == '/' ? path : "/" + path;
  std::string clean = cleanPath(rooted);
  // "a" gives "/a", "/" stays "/", and "/a//b/../c/" gives "/a/c/": cleanPath drops the trailing
  // slash and this step puts it back.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// ---- the service ----

struct controlService {
  controlService(std::shared_ptr<coreUpdater> u, supervisor& s, std::string t, statusIconGetter tray)
      : updater(std::move(u)), sup(s), token(std::move(t)), appTray(std::move(tray)) {}

  const std::shared_ptr<coreUpdater> updater;
  // Held by reference, so the supervisor must outlive the handler and every install thread started
  // from it.
  supervisor& sup;
  const std::string token;
  const statusIconGetter appTray;

  httpOutcome route(const request& req, response& res);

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
  // The length is compared first, and then CRYPTO_memcmp compares the bytes in time that does not
  // depend on where they differ; a missing header compares as an empty string.
  const bool match = given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  if (!match) {
    // A wrong or missing token gets the same 404 as an unknown path, so the routes cannot be told
    // apart without the token.
    plainError(res, http::status::not_found, "404 page not found");
    return false;
  }
  // The JSON content type is set before the handler checks the method.
  res.set(http::field::content_type, "application/json");
  return true;
}

void controlService::writeStatus(response& res) { res.body() = encodeStatusJSON(updater->status()); }

void controlService::handleStatus(const request& req, response& res) {
  // A wrong method returns here without this handler setting a status or a body.
  if (!authorize(req, res) || req.method_string() != "GET") return;
  writeStatus(res);
}

void controlService::handleCheck(const request& req, response& res) {
  if (!authorize(req, res) || req.method_string() != "POST") return;
  // The check runs on its own thread, so the answer does not wait for the feed or the download.
  // The 202 body shows the status as it stands now, which may be before the check marks itself as
  // checking.
  startDetached([u = updater] { u->check(); });
  res.result(http::status::accepted);
  writeStatus(res);
}

void controlService::handleInstall(const request& req, response& res) {
  if (!authorize(req, res) || req.method_string() != "POST") return;
  // Only an update in the "ready" state can be installed; any other state answers 409.
  if (updater->status().State != "ready") {
    plainError(res, http::status::conflict, R"({"error":"Update is not ready"})");
    return;
  }
  // While background work blocks an install, the state stays "ready" and its message carries the
  // reasons.
  const supervisor::readiness answer = sup.updateReadiness();
  if (!answer.ready) {
    // The menu label stays: only the install sequence itself sets it.
    updater->setState("ready", updateWaitMessage(answer.reasons));
    plainError(res, http::status::conflict, R"({"error":"Background work must finish before installing"})");
    return;
  }
  res.result(http::status::accepted);
  writeStatus(res);
  // The icon is read once, at the moment the install is accepted; without a getter the install
  // runs with a null icon.
  statusbar::statusIcon* icon = appTray ? appTray() : nullptr;
  // The 202 answer is written before activation starts, and activation runs on its own detached
  // thread.
  startDetached([u = updater, s = &sup, icon] { u->activate(*s, icon); });
}

void controlService::handleSelectFolder(const request& req, response& res) {
  if (!authorize(req, res) || req.method_string() != "POST") return;
  auto chosen = selectFolder();
  if (!chosen) {
    plainError(res, http::status::internal_server_error, R"({"error":"Folder picker failed"})");
    return;
  }
  // On success the body is {"path":...} and a line feed, with the path escaped by
  // appendJSONString.
  res.body() = encodeFolderJSON(*chosen);
}

httpOutcome controlService::route(const request& req, response& res) {
  // CONNECT names an authority ("host:port"), read as a URL without a path,
  // which no route has; nor is it cleaned.
  const bool connect = req.method() == http::verb::connect;
  std::string_view raw = req.target();
  std::string authority;
  if (connect && !raw.starts_with('/')) raw = authority = "http://" + std::string(raw);
  auto target = parseRequestTarget(raw);
  if (!target) return httpOutcome::badRequest;
  if (!connect) {
    const std::string clean = routerCleanPath(target->path);
    // A path that is not already clean gets a 301 to its clean form instead of being routed:
    // "//status" is redirected to "/status".
    if (clean != target->path) {
      std::string location = escapePath(clean);
      // The raw query is appended after the path is escaped and is not escaped itself, apart from
      // bytes above ASCII.
      if (!target->rawQuery.empty()) location += "?" + target->rawQuery;
      const std::string header = hexEscapeNonASCII(location);
      // Escaping can make a target that fit the request too long for a
      // header of the answer.
      if (header.size() > kMaxFieldValueBytes) return httpOutcome::targetTooLong;
      res.result(http::status::moved_permanently);
      res.set(http::field::location, header);
      const auto method = req.method_string();
      // Only GET and HEAD get an HTML content type, and only GET gets a body; the location is
      // markup-escaped so a quote or "<" cannot end the href attribute.
      if (method == "GET" || method == "HEAD") res.set(http::field::content_type, "text/html; charset=utf-8");
      if (method == "GET") res.body() = "<a href=\"" + escapeMarkup(location) + "\">Moved Permanently</a>.\n\n";
      return httpOutcome::answered;
    }
  }
  const std::string& path = target->path;
  // Matching is exact, so "/status/" and "/STATUS" fall through to 404.
  if (path == "/status") handleStatus(req, res);
  else if (path == "/check") handleCheck(req, res);
  else if (path == "/install") handleInstall(req, res);
  else if (path == "/select-folder") handleSelectFolder(req, res);
  else plainError(res, http::status::not_found, "404 page not found");
  return httpOutcome::answered;
}

}  // namespace

// The four fields are written in a fixed order, and absent optional fields become null, for
// example {"state":"current","currentVersion":"1.2.0","availableVersion":null,"message":null}.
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

httpHandler controlServiceHandler(std::shared_ptr<coreUpdater> updater, supervisor& sup, const std::string& token,
                                  statusIconGetter appTray) {
  // Every copy of the returned handler shares this one service object, which holds its own copy of
  // the token.
  auto svc = std::make_shared<controlService>(std::move(updater), sup, token, std::move(appTray));
  return [svc](const request& req, response& res) { return svc->route(req, res); };
}

controlServerStart startUpdateControlServer(std::shared_ptr<coreUpdater> updater, supervisor& sup,
                                            const std::string& token, statusIconGetter appTray,
                                            std::chrono::milliseconds headerLimit, std::size_t maxConnections) {
  auto nothing = [] {};
  auto listener = httpListener::open({headerLimit, maxConnections});
  // On failure the url is empty, stop does nothing, and error carries the listener's reason.
  if (!listener) return {"", nothing, listener.error()};
  auto started = (*listener)->start(controlServiceHandler(std::move(updater), sup, token, std::move(appTray)));
  if (!started) return {"", nothing, started.error()};
  const std::string url = "http://127.0.0.1:" + std::to_string((*listener)->port());
  // The stop closure holds its own copy of the listener handle, and the url names the port the
  // listener reports once it has started.
  return {url, [l = *listener] { l->stop(); }, std::nullopt};
}

}  // namespace kestrivale
