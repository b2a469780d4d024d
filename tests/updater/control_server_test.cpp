// The control service over real loopback connections, read byte for byte
// by a small raw client: the token, the router, the four routes, the header
// time limit, keep-alive, and the stop.
#include "updater/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "build_settings.h"
#include "install_rig.h"
#include "main/core/release.h"
#include "updater/http_listener.h"

namespace {

using namespace std::chrono_literals;
using kestrivale::publicUpdateStatus;
using kvtest::TempDir;

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const std::string kVersion = kestrivale::build::appVersion;
const std::string kNotFound = "404 page not found\n";
const std::string kPlain = "text/plain; charset=utf-8";

struct Reply {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<none>";
  }
};

// One client connection that writes raw bytes and reads answers framed by
// their Content-Length.
class Client {
 public:
  // receiveBuffer: a small one makes the server's answers back up soon.
  explicit Client(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    connectErrno_ = connected_ ? 0 : errno;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int connectErrno() const { return connectErrno_; }
  void send(const std::string& raw) {
    ASSERT_EQ(::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL), ssize_t(raw.size()));
  }
  // Whether all of raw went out; false once the server has ended the
  // connection or stopped reading for a while.
  bool trySend(const std::string& raw) {
    for (size_t at = 0; at < raw.size();) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 3000) <= 0) return false;
      const ssize_t n = ::send(fd_, raw.data() + at, raw.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends raw again and again until the server has stopped taking it for
  // the quiet bound (at most `most` copies).
  void sendUntilRefused(const std::string& raw, int most, std::chrono::milliseconds quiet) {
    for (int i = 0; i < most; ++i)
      for (size_t at = 0; at < raw.size();) {
        const ssize_t n = ::send(fd_, raw.data() + at, raw.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          at += static_cast<size_t>(n);
          continue;
        }
        pollfd p{fd_, POLLOUT, 0};
        if (n == 0 || errno != EAGAIN || ::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
      }
  }

  // The next answer; an answer to HEAD has no body whatever its length says.
  std::optional<Reply> read(bool toHead = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Reply r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    r.statusLine = head.substr(0, eol);
    r.status = std::stoi(r.statusLine.substr(9, 3));
    while (eol != std::string::npos) {
      const size_t start = eol + 2;
      eol = head.find("\r\n", start);
      const std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    // The server's own error answers end with the connection instead.
    const bool framed = r.header("content-length") != "<none>";
    const size_t length = toHead ? 0 : framed ? std::stoul(r.header("content-length")) : SIZE_MAX;
    while (buf_.size() < length)
      if (!fill()) {
        if (framed) return std::nullopt;
        break;
      }
    if (!framed) {
      r.body = std::move(buf_);
      buf_.clear();
      return r;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Whether nothing at all comes within the bound: no byte, no end.
  bool quietFor(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 0;
  }

  // Whether the server ends the connection within the bound without
  // sending anything more.
  bool closedWithin(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_ += c;
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int connectErrno_ = 0;
  std::string buf_;
};

std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                    bool token = true) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (token ? "x-kestrivale-desktop-token: " + kToken + "\r\n" : "") + headers + "\r\n";
}

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string statusJSON(const std::string& state, const std::string& available = "null",
                       const std::string& message = "null") {
  return "{\"state\":\"" + state + "\",\"currentVersion\":\"" + kVersion + "\",\"availableVersion\":" + available +
         ",\"message\":" + message + "}\n";
}

// The desktop commands of the whole test program, set up before any thread
// runs: the environment is set once here, because threads of one test
// (a chooser still open at a stop) may spawn while the next one begins.
// The fake osascript's outcome comes from a file that each test writes: the
// outcomes of tests/fixtures/bin/osascript, or "block" to stay open until
// released.
class DesktopCommands : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(*dir_ / "bin");
    kvtest::writeText(*dir_ / "bin/osascript",
                      "#!/bin/sh\n"
                      "d='" +
                          dir_->path() +
                          "'\n"
                          "mode=$(cat \"$d/mode\")\n"
                          "if [ \"$mode\" = block ]; then\n"
                          "  echo >>\"$d/chooser-open\"\n"
                          "  while [ ! -e \"$d/release\" ] && [ -d \"$d\" ]; do sleep 0.02; done\n"
                          "  : >\"$d/chooser-closed\"\n"
                          "  mode=cancel-text\n"
                          "fi\n"
                          "FAKE_OSASCRIPT=$mode exec '" +
                          std::string(kvtest::fixturesDir()) + "/bin/osascript' \"$@\"\n",
                      0755);
    const kvtest::Env e = kvtest::Env::forTest(*dir_);
    ::setenv("PATH", (*dir_ / "bin" + ":" + e.get("PATH")).c_str(), 1);
    ::setenv("FAKE_DESKTOP_LOG", e.get("FAKE_DESKTOP_LOG").c_str(), 1);
    ::unsetenv("FAKE_OPEN");
  }
  void TearDown() override { dir_.reset(); }
  static std::string path(const std::string& name) { return *dir_ / name; }

 private:
  static inline std::unique_ptr<TempDir> dir_;
};
::testing::Environment* const desktopCommands = ::testing::AddGlobalTestEnvironment(new DesktopCommands);

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"desktop.log", "chooser-open", "chooser-closed", "release"})
      ::unlink(DesktopCommands::path(name).c_str());
    chooser("cancel-text");
    kestrivale::updateFeedURL = "http://127.0.0.1:9/manifest.json";  // refuses at once
  }
  void TearDown() override {
    if (started.stop) started.stop();
    kvtest::writeText(DesktopCommands::path("release"), "");
    kestrivale::updateFeedURL = savedFeed;
  }

  void start(std::chrono::milliseconds headerLimit = 3s, size_t maxConnections = 0) {
    started = kestrivale::startUpdateControlServer(
        rec.updater, sup, kToken, [this] { return &icon; }, headerLimit, maxConnections);
    ASSERT_FALSE(started.error) << started.error->text;
    ASSERT_EQ(started.url.rfind("http://127.0.0.1:", 0), 0u) << started.url;
    port = std::stoi(started.url.substr(17));
    EXPECT_EQ(started.url, "http://127.0.0.1:" + std::to_string(port));
  }
  // One request on a connection of its own.
  Reply ask(const std::string& raw, bool toHead = false) {
    Client c(port);
    EXPECT_TRUE(c.connected());
    c.send(raw);
    auto r = c.read(toHead);
    EXPECT_TRUE(r.has_value()) << raw;
    return r.value_or(Reply{});
  }
  void chooser(const std::string& mode) { kvtest::writeText(DesktopCommands::path("mode"), mode); }
  std::string desktop() const { return kvtest::readText(DesktopCommands::path("desktop.log")); }
  publicUpdateStatus status() { return rec.updater->status(); }

  TempDir dir;
  const std::string savedFeed = kestrivale::updateFeedURL;
  kvtest::RecordingUpdater rec;
  kestrivale::supervisor& sup = kvtest::keptSupervisor("stopped");
  kvtest::FakeIcon icon;
  kestrivale::controlServerStart started;
  int port = 0;
};

void expectNotFound(const Reply& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNotFound);
  EXPECT_EQ(r.header("content-type"), kPlain);
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("content-length"), "19");
  EXPECT_NE(r.header("date"), "<none>");
}

TEST_F(ControlTest, OnlyTheExactTokenIsAcceptedAndAWrongOneLooksLikeNoRoute) {
  start();
  std::string lastDiffers = kToken;
  lastDiffers.back() = 'f';
  struct Case {
    const char* name;
    std::string headers;
    bool accepted;
  };
  const Case cases[] = {
      {"exact", "x-kestrivale-desktop-token: " + kToken + "\r\n", true},
      {"name in capitals", "X-KESTRIVALE-DESKTOP-TOKEN: " + kToken + "\r\n", true},
      {"first of two counts", "x-kestrivale-desktop-token: " + kToken + "\r\nX-Kestrivale-Desktop-Token: x\r\n", true},
      {"missing", "", false},
      {"empty", "x-kestrivale-desktop-token: \r\n", false},
      {"last byte differs", "x-kestrivale-desktop-token: " + lastDiffers + "\r\n", false},
      {"one shorter", "x-kestrivale-desktop-token: " + kToken.substr(0, 42) + "\r\n", false},
      {"one longer", "x-kestrivale-desktop-token: " + kToken + "a\r\n", false},
      {"second of two", "x-kestrivale-desktop-token: x\r\nx-kestrivale-desktop-token: " + kToken + "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = ask(request("GET", "/status", c.headers, false));
    if (c.accepted) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.body, statusJSON("idle"));
    } else {
      expectNotFound(r);
    }
  }
  // A path without a route, with or without the token: the very same answer.
  expectNotFound(ask(request("GET", "/nope")));
  expectNotFound(ask(request("POST", "/install", "", false)));
}

TEST_F(ControlTest, ARouteAskedWithAnotherMethodGetsAnEmptyJSONAnswerAndDoesNothing) {
  start();
  rec.makeReady(dir / "image.dmg");
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/check"},   {"POST", "/status"},       {"HEAD", "/status"},        {"GET", "/install"},
      {"PUT", "/install"}, {"GET", "/select-folder"}, {"post", "/select-folder"}, {"OPTIONS", "/check"},
  };
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(method + " " + path);
    const Reply r = ask(request(method, path), method == "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(r.body, "");
  }
  // Nothing started: no check, no install, no chooser.
  EXPECT_FALSE(kvtest::waitUntil([&] { return status().State != "ready" || !rec.recorded().empty(); }, 300ms));
  EXPECT_EQ(icon.removed, 0);
  EXPECT_EQ(desktop(), "");
}

TEST_F(ControlTest, PathsAreMatchedExactlyAfterCleaning) {
  start();
  struct Case {
    std::string raw;
    int status;
    std::string location;  // for 301
  };
  const Case cases[] = {
      {request("GET", "/status/"), 404, ""},
      {request("GET", "/Status"), 404, ""},
      {request("GET", "/status?x=1&y=%zz"), 200, ""},
      {request("GET", "/st%61tus"), 200, ""},
      {request("GET", "/a/../status"), 301, "/status"},
      {request("GET", "//status"), 301, "/status"},
      {request("GET", "/status/."), 301, "/status"},
      {request("GET", "/status/./"), 301, "/status/"},
      {request("POST", "/./check/..//check?x=1", "", false), 301, "/check?x=1"},
      {request("GET", "/a b/../../status"), 400, ""},
      {request("GET", "/%zz"), 400, ""},
      {request("GET", "/x/..%2f..%2fstatus"), 301, "/status"},
      {request("GET", "/a/../status?q=\xC3\xA9&r=/"), 301, "/status?q=%c3%a9&r=/"},
      {request("GET", "/a/../%3c%c3%a9%20:@"), 301, "/%3C%C3%A9%20:@"},
      {request("CONNECT", "127.0.0.1:443"), 404, ""},
      // A body whose codings do not end in chunked has no knowable end:
      // refused before the handler, and what follows is not read as a
      // request.
      {request("POST", "/check", "Transfer-Encoding: gzip\r\n") + request("GET", "/status"), 400, ""},
      {request("POST", "/check", "Transfer-Encoding: identity\r\n"), 400, ""},
      {request("POST", "/check", "Transfer-Encoding: xchunked\r\n") + "0\r\n\r\n", 400, ""},
      {request("POST", "/check", "Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n", 400, ""},
      {request("POST", "/check", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n") + "abc", 400, ""},
      // Escaped, its clean path is too long for the redirect's header.
      {request("GET", "/a/../" + repeated("%C3%A9", 11000)), 414, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 200));
    const Reply r = ask(c.raw);
    EXPECT_EQ(r.status, c.status) << r.statusLine;
    if (c.status == 200) {
      EXPECT_EQ(r.body, statusJSON("idle"));
    } else if (c.status == 404) {
      expectNotFound(r);
    } else if (c.status == 301) {
      EXPECT_EQ(r.header("location"), c.location);
    } else {
      // The server's own answer, and the end of the connection.
      EXPECT_EQ(r.body, r.statusLine.substr(9));
      EXPECT_EQ(r.header("connection"), "close");
    }
  }
  // "/check" was asked with the token above, always refused: no check starts.
  EXPECT_FALSE(kvtest::waitUntil([&] { return status().State != "idle"; }, 300ms));
  // The redirect of a GET carries a link; of other methods, nothing.
  const Reply get = ask(request("GET", "/a/../status", "", false));
  EXPECT_EQ(get.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/status\">Moved Permanently</a>.\n\n");
  const Reply post = ask(request("POST", "//install"));
  EXPECT_EQ(post.header("content-type"), "<none>");
  EXPECT_EQ(post.body, "");
}

TEST(StatusJSON, IsCompactAndEscapesLikeTheServerChildExpects) {
  struct Case {
    publicUpdateStatus status;
    std::string json;
  };
  const Case cases[] = {
      {{"current", "1.2.3", std::nullopt, std::nullopt},
       R"({"state":"current","currentVersion":"1.2.3","availableVersion":null,"message":null})"
       "\n"},
      {{"error", "1.2.3", "2.0.0", "Update download failed"},
       R"({"state":"error","currentVersion":"1.2.3","availableVersion":"2.0.0","message":"Update download failed"})"
       "\n"},
      {{"ready", "1.2.3", "v2.0.0-\xE2\x80\xA8x",
        std::string("say \"hi\" \\ <b>&amp;</b> /x\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xE2\x80\xA9 \xE2\x80\xAA")},
       R"({"state":"ready","currentVersion":"1.2.3","availableVersion":"v2.0.0-\u2028x",)"
       R"("message":"say \"hi\" \\ \u003cb\u003e\u0026amp;\u003c/b\u003e /x\b\f\n\r\t\u0001\u001f)"
       "\x7f \xC3\xA9 \\u2029 \xE2\x80\xAA\"}\n"},
      {{"", "", "", ""},
       R"({"state":"","currentVersion":"","availableVersion":"","message":""})"
       "\n"},
      // Bytes that start no character (a lone continuation byte, a cut-off
      // sequence, an overlong form) go out as the replacement character.
      {{"error", "1.2.3", std::nullopt,
        std::string("a\x80"
                    "b\xE2\x80"
                    "c\xC0\xAF")},
       R"({"state":"error","currentVersion":"1.2.3","availableVersion":null,"message":"a\ufffdb\ufffd\ufffdc\ufffd\ufffd"})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrivale::encodeStatusJSON(c.status), c.json);
}

TEST_F(ControlTest, StatusAnswersTheSnapshot) {
  start();
  Reply r = ask(request("GET", "/status"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, statusJSON("idle"));
  rec.makeReady(dir / "image.dmg", "2.1.0");
  rec.setState("error", "Update download failed");
  EXPECT_EQ(ask(request("GET", "/status")).body, statusJSON("error", "\"2.1.0\"", "\"Update download failed\""));
}

TEST_F(ControlTest, InstallIsRefusedUnlessReadyAndTheServerIsDone) {
  start();
  const std::string image = dir / "Kestrivale 2.0.0.dmg";
  rec.makeReady(image);
  sup.setState("starting");  // were it asked, the message would change
  for (const char* state : {"idle", "unavailable", "checking", "current", "downloading", "error"}) {
    SCOPED_TRACE(state);
    rec.setState(state, "before");
    const Reply r = ask(request("POST", "/install"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"error\":\"Update is not ready\"}\n");
    EXPECT_EQ(r.header("content-type"), kPlain);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(status().State, state);
    EXPECT_EQ(status().Message, "before");
  }
  rec.setState("ready", "");
  expectNotFound(ask(request("POST", "/install", "", false)));
  EXPECT_EQ(status().Message, std::nullopt);

  // Ready, but the server is starting: the message says why, the label stays.
  Reply r = ask(request("POST", "/install"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"Background work must finish before installing\"}\n");
  EXPECT_EQ(r.header("content-type"), kPlain);
  const std::string waiting = "\"Update waits for: server is starting\"";
  EXPECT_EQ(ask(request("GET", "/status")).body, statusJSON("ready", "\"2.0.0\"", waiting));
  EXPECT_TRUE(rec.recorded().empty());

  // Server stopped: accepted with the status as it stands, then installed.
  sup.setState("stopped");
  r = ask(request("POST", "/install"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 202 Accepted");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, statusJSON("ready", "\"2.0.0\"", waiting));
  EXPECT_TRUE(kvtest::waitUntil([&] { return icon.removed == 1; }));
  EXPECT_TRUE(kvtest::waitUntil([&] {
    return desktop() == "open 1\n" + std::to_string(image.size()) + ":" + image + "\n";
  })) << desktop();
}

TEST_F(ControlTest, CheckStartsACheckAndAnswersAtOnce) {
  start();
  {
    // One is under way: the extra check ends at once.
    std::lock_guard lock(rec.updater->mu);
    rec.updater->checking = true;
    rec.updater->state = "checking";
  }
  Reply r = ask(request("POST", "/check"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 202 Accepted");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, statusJSON("checking"));
  EXPECT_FALSE(kvtest::waitUntil([&] { return !rec.recorded().empty(); }, 300ms));
  {
    std::lock_guard lock(rec.updater->mu);
    rec.updater->checking = false;
    rec.updater->state = "current";
  }
  // A feed that takes the connection and never answers holds the check
  // under way, so the answer can show only the state from before it or
  // "checking". Closing the feed lets the check end in an error.
  const int feed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(feed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(feed, 4), 0);
  ASSERT_EQ(::getsockname(feed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  kestrivale::updateFeedURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/manifest.json";
  r = ask(request("POST", "/check"));
  EXPECT_EQ(r.status, 202);
  EXPECT_TRUE(r.body == statusJSON("current") || r.body == statusJSON("checking")) << r.body;
  EXPECT_TRUE(kvtest::waitUntil([&] { return status().State == "checking"; }));
  ::close(feed);
  EXPECT_TRUE(kvtest::waitUntil([&] { return status().Message == "Update check failed"; }));
}

TEST_F(ControlTest, SelectFolderAnswersTheChoice) {
  start();
  struct Case {
    std::string mode;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"choose:/Users/someone/Pictures/", 200, "{\"path\":\"/Users/someone/Pictures\"}\n"},
      {"choose:/Volumes/Photos & Videos/<2024>", 200,
       "{\"path\":\"/Volumes/Photos \\u0026 Videos/\\u003c2024\\u003e\"}\n"},
      {"cancel-text", 200, "{\"path\":\"\"}\n"},
      {"fail", 500, "{\"error\":\"Folder picker failed\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    chooser(c.mode);
    const Reply r = ask(request("POST", "/select-folder"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), c.status == 200 ? "application/json" : kPlain);
  }
}

TEST_F(ControlTest, HeaderTimeLimitAndKeptAliveConnections) {
  const auto limit = 300ms;
  start(limit);

  // Nothing sent, or a header never finished: closed at the limit, unanswered.
  for (const std::string sent : {"", "GET /status HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(sent);
    Client c(port);
    const auto before = std::chrono::steady_clock::now();
    if (!sent.empty()) c.send(sent);
    EXPECT_TRUE(c.closedWithin(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - before, limit - 50ms);
  }

  // HTTP/1.1 keeps the connection; a body is passed over; idle time has no
  // limit; a later header has the limit from its first bytes.
  Client c(port);
  c.send(request("POST", "/status", "Content-Length: 5\r\n") + "hello" +
         request("POST", "/status", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
  }
  EXPECT_FALSE(c.closedWithin(3 * limit));
  c.send(request("GET", "/status"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, statusJSON("idle"));
  c.send("GET /status HTTP/1.1\r\n");
  EXPECT_TRUE(c.closedWithin(3s));

  // HTTP/1.0 keeps it only when asked to.
  Client once(port);
  once.send("GET /status HTTP/1.0\r\nx-kestrivale-desktop-token: " + kToken + "\r\n\r\n");
  r = once.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->body, statusJSON("idle"));
  EXPECT_TRUE(once.closedWithin(3s));
  Client kept(port);
  for (int i = 0; i < 2; ++i) {
    kept.send("GET /status HTTP/1.0\r\nConnection: keep-alive\r\nx-kestrivale-desktop-token: " + kToken + "\r\n\r\n");
    r = kept.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "keep-alive");
    EXPECT_EQ(r->body, statusJSON("idle"));
  }
}

TEST_F(ControlTest, AChunkLineOrTrailerWithoutEndIsNotHeldWithoutBound) {
  start();
  // The answer goes out first (the body is read after it); then the
  // connection ends instead of the service keeping ever more of the line.
  for (const std::string opened : {"5;ext=", "0\r\nX-Trailer: "}) {
    SCOPED_TRACE(opened);
    Client c(port);
    c.send(request("POST", "/status", "Transfer-Encoding: chunked\r\n") + opened);
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const std::string filler(64 << 10, 'a');
    for (int i = 0; i < 64 && c.trySend(filler); ++i) {  // 4 MiB at most
    }
    EXPECT_TRUE(c.closedWithin(3s));
  }
}

TEST_F(ControlTest, AFieldTooLongForTheParserEndsOnlyItsConnection) {
  start();
  const std::string longField = "X-Long: " + std::string(70000, 'a') + "\r\n";
  // In the header: the server's own answer.
  const Reply r = ask(request("GET", "/status", longField));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  // In a trailer, which is read after the answer: the connection ends.
  Client c(port);
  c.send(request("POST", "/status", "Transfer-Encoding: chunked\r\n") + "0\r\n" + longField + "\r\n");
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closedWithin(3s));
  // The service itself goes on.
  EXPECT_EQ(ask(request("GET", "/status")).body, statusJSON("idle"));
}

TEST_F(ControlTest, StopClosesEveryConnectionAtOnceAndRefusesNewOnes) {
  start();
  Client idle(port);
  idle.send(request("GET", "/status"));
  ASSERT_TRUE(idle.read());
  chooser("block");
  Client waiting(port);
  waiting.send(request("POST", "/select-folder"));
  ASSERT_TRUE(kvtest::waitUntil([&] { return kvtest::exists(DesktopCommands::path("chooser-open")); }));

  const auto before = std::chrono::steady_clock::now();
  started.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(waiting.closedWithin(1s));
  EXPECT_TRUE(idle.closedWithin(1s));
  Client late(port);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(late.connectErrno(), ECONNREFUSED);
  started.stop();  // a second stop does nothing
  // The chooser stays open until the user closes it; its answer is lost.
  kvtest::writeText(DesktopCommands::path("release"), "");
  EXPECT_TRUE(kvtest::waitUntil([&] { return kvtest::exists(DesktopCommands::path("chooser-closed")); }));
  EXPECT_TRUE(waiting.closedWithin(100ms));  // still the end, with nothing after it
}

TEST_F(ControlTest, ConnectionsBeyondTheCapCloseTheLongestIdleButNeverARunningHandler) {
  const size_t cap = 4;
  start(3s, cap);

  // Kept-alive connections that asked once and then stay silent, which no
  // limit ends by itself; each new one pushes out the longest idle.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    idle.back()->send(request("GET", "/", "", false));
    auto r = idle.back()->read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 404);
  }
  auto holder = std::make_unique<Client>(port);
  holder->send(request("GET", "/status"));
  auto r = holder->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, statusJSON("idle"));
  // Room was made before each admission: the oldest seven are gone, the
  // newest three stay beside the holder.
  for (size_t i = 0; i < idle.size(); ++i) {
    if (i < 7) EXPECT_TRUE(idle[i]->closedWithin(5s)) << i;
    else EXPECT_TRUE(idle[i]->quietFor(0ms)) << i;
  }
  idle.clear();
  holder.reset();

  // Connections whose handler runs are never pushed out: a newcomer waits
  // until one of them is done.
  chooser("block");
  std::vector<std::unique_ptr<Client>> choosing;
  for (size_t i = 0; i < cap; ++i) {
    choosing.push_back(std::make_unique<Client>(port));
    choosing.back()->send(request("POST", "/select-folder"));
  }
  ASSERT_TRUE(kvtest::waitUntil([&] {
    const std::string open = kvtest::readText(DesktopCommands::path("chooser-open"));
    return std::count(open.begin(), open.end(), '\n') == static_cast<long>(cap);
  }));
  Client late(port);
  late.send(request("GET", "/status"));
  EXPECT_TRUE(late.quietFor(500ms));  // neither answered nor closed
  for (size_t i = 0; i < choosing.size(); ++i) EXPECT_TRUE(choosing[i]->quietFor(0ms)) << i;
  kvtest::writeText(DesktopCommands::path("release"), "");
  r = late.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, statusJSON("idle"));
  for (auto& c : choosing) {
    r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"path\":\"\"}\n");
  }
}

TEST_F(ControlTest, ConnectionsThatCannotGoOnGiveWayToTheTokenHolderAtOnce) {
  const size_t cap = 4;
  start(3s, cap);

  struct Case {
    const char* name;
    std::function<void(Client&)> fill;  // leaves its connection unable to go on
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      // Requests sent one after another whose long answers are never read,
      // until the answers back up and the server takes no more requests.
      {"answers not read",
       [](Client& c) { c.sendUntilRefused(request("GET", "/x/../" + std::string(40000, 'a')), 4096, 150ms); }, 1s},
      // The server's own error answer, then the client keeps its side
      // open: its connection has finished, whatever its drain waits for.
      {"finished, its client still there",
       [](Client& c) {
         c.send(request("GET", "/a/../" + repeated("%C3%A9", 11000)));
         const auto r = c.read();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 414);
       },
       250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Client>> filling;
    for (size_t i = 0; i < cap; ++i) {
      filling.push_back(std::make_unique<Client>(port, 4096));
      c.fill(*filling.back());
    }
    Client holder(port);
    const auto before = std::chrono::steady_clock::now();
    holder.send(request("GET", "/status"));
    const auto r = holder.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, statusJSON("idle"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, c.bound);
  }
}

TEST_F(ControlTest, ARequestComingInOnAConnectionThatGivesWayIsAnswered) {
  const size_t cap = 4;
  start(3s, cap);
  // Kept alive and idle, the first the longest.
  std::vector<std::unique_ptr<Client>> kept;
  for (size_t i = 0; i < cap; ++i) {
    kept.push_back(std::make_unique<Client>(port));
    kept.back()->send(request("GET", "/status"));
    ASSERT_TRUE(kept.back()->read());
  }
  // The first starts its next request; a newcomer then needs its place.
  Client& first = *kept.front();
  const std::string next = request("GET", "/status");
  first.send(next.substr(0, next.size() - 2));
  Client late(port);
  late.send(request("GET", "/status"));
  EXPECT_FALSE(first.closedWithin(300ms));
  first.send("\r\n");
  auto r = first.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, statusJSON("idle"));
  r = late.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, statusJSON("idle"));
}

TEST(HttpListenerCap, AConnectionPushedOutAfterItsHeaderCameNeverRunsItsHandler) {
  // With one place, a newcomer right behind a whole request pushes that
  // request's connection out, often before its thread has reached the
  // handler. Either the handler runs and its answer arrives, or neither.
  int lost = 0;
  for (int round = 0; round < 40; ++round) {
    auto opened = kestrivale::httpListener::open({3s, 1});
    ASSERT_TRUE(opened);
    auto listener = *opened;
    auto ran = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(listener->start([ran](const kestrivale::httpRequest& req, kestrivale::httpResponse& res) {
      if (req.target() == "/first") ++*ran;
      res.result(200);
      res.body() = "done";
      return kestrivale::httpOutcome::answered;
    }));
    Client first(listener->port());
    first.send("GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    Client next(listener->port());
    next.send("GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto answered = next.read();
    ASSERT_TRUE(answered) << round;
    EXPECT_EQ(answered->body, "done");
    const bool firstAnswered = first.read().has_value();
    if (*ran > 0 && !firstAnswered) ++lost;
    EXPECT_LE(ran->load(), 1);
    listener->stop();
  }
  EXPECT_EQ(lost, 0);
}

TEST(HttpListenerCap, AClientAskingAgainRightAfterEachAnswerIsNeverCutOff) {
  // Twice as many clients as places, each sending its next request as soon
  // as it has an answer, as a load generator does: every newcomer needs a
  // place, and a connection that looks idle has its next request on the
  // way. It may be told to close with an answer, never closed without one.
  const size_t cap = 4;
  auto opened = kestrivale::httpListener::open({3s, cap});
  ASSERT_TRUE(opened);
  auto listener = *opened;
  ASSERT_TRUE(listener->start([](const kestrivale::httpRequest&, kestrivale::httpResponse& res) {
    res.result(200);
    res.body() = "done";
    return kestrivale::httpOutcome::answered;
  }));
  const std::string ask = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<int> cutOff{0}, answered{0}, closedByServer{0};
  const auto until = std::chrono::steady_clock::now() + 2s;
  // All connected before any asks: half of them wait for a place.
  std::vector<std::unique_ptr<Client>> first;
  for (size_t i = 0; i < 2 * cap; ++i) first.push_back(std::make_unique<Client>(listener->port()));
  std::vector<std::thread> clients;
  for (auto& made : first)
    clients.emplace_back([&, made = made.get()] {
      bool firstTurn = true;
      for (int asked = 0; asked < 2000 && std::chrono::steady_clock::now() < until;) {
        std::unique_ptr<Client> later;
        Client& c = std::exchange(firstTurn, false) ? *made : *(later = std::make_unique<Client>(listener->port()));
        for (; asked < 2000 && std::chrono::steady_clock::now() < until; ++asked) {
          const std::optional<Reply> r = c.trySend(ask) ? c.read() : std::nullopt;
          if (!r || r->body != "done") {
            ++cutOff;
            break;
          }
          ++answered;
          if (r->header("connection") == "close") {
            ++closedByServer;
            ++asked;
            break;
          }
        }
      }
    });
  for (auto& t : clients) t.join();
  listener->stop();
  EXPECT_EQ(cutOff.load(), 0) << answered.load() << " answered, " << closedByServer.load() << " told to close";
  EXPECT_GT(closedByServer.load(), 0);  // places were made
}

// The descriptors of this process: number and what it is.
std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec) fds[std::stoi(e.path().filename().string())] = target;
  }
  return fds;
}

TEST_F(ControlTest, EverySocketIsCloseOnExec) {
  const auto before = openDescriptors();
  start();
  Client c(port);
  c.send(request("GET", "/status"));
  ASSERT_TRUE(c.read());
  int opened = 0;
  for (const auto& [fd, target] : openDescriptors()) {
    const int flags = ::fcntl(fd, F_GETFD);
    const auto was = before.find(fd);
    if ((was != before.end() && was->second == target) || flags < 0) continue;  // flags < 0: the listing's own, gone
    ++opened;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " " << target;
  }
  EXPECT_GE(opened, 4);  // the listener, its wake-up pipe, the accepted connection, ours
}

TEST_F(ControlTest, AListenerThatCannotBeOpenedLeavesNothingToStop) {
  // Copied before the limit: the undefined-behaviour checker's first look
  // at a shared pointer needs a descriptor of its own.
  auto updater = rec.updater;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 3;  // standard streams only: no new descriptor fits
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto failed = kestrivale::startUpdateControlServer(std::move(updater), sup, kToken, [this] { return &icon; });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failed.url, "");
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_FALSE(failed.error->text.empty());
  ASSERT_TRUE(failed.stop);
  failed.stop();
}

}  // namespace
