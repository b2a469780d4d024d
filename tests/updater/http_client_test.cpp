// The HTTP client against a real loopback server: the answer's head, the
// redirect cap, the refused schemes, early stops and the deadline.
#include "support/http_client.h"

#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <mutex>

#include "updater_fixture.h"

// A name lookup that does not answer, as a resolver that never replies:
// lookups of this host block until the test lets them go (or 10 s pass).
namespace hung_lookup {
// Only lookups of exactly this name are held back; a name under the reserved .invalid domain never
// resolves anywhere, so no other lookup in the process can be caught by it.
constexpr std::string_view kHost = "lookup-hangs.invalid";
std::mutex mu;
std::condition_variable released;
// letGo is only ever set, never cleared, so after release() every later lookup of this host
// returns at once.
bool letGo = false;
void release() {
  std::lock_guard lock(mu);
  letGo = true;
  released.notify_all();
}
}  // namespace hung_lookup

// Defining getaddrinfo in the test binary puts it ahead of the C library's symbol, so the client's
// lookups come here first. The null check comes first because a string_view cannot be built from a
// null pointer. The comparison with kHost compares characters, not pointers.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node && node == hung_lookup::kHost) {
    std::unique_lock lock(hung_lookup::mu);
    // The predicate guards against spurious wakeups. The wait ends on release() or after 10 s, and
    // either way the lookup fails with EAI_AGAIN, a temporary failure.
    hung_lookup::released.wait_for(lock, std::chrono::seconds(10), [] { return hung_lookup::letGo; });
    return EAI_AGAIN;
  }
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT finds the next definition after this one, the real getaddrinfo. The static local
  // means it is looked up once, and its initialization is thread-safe.
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

namespace {

using namespace std::chrono_literals;
using kestrivale::httpGetOutcome;
using kestrivale::httpGetRequest;
using kestrivale::httpHead;
using kvtest::FeedServer;
using kvtest::TempDir;

// heads counts head callbacks, bodyBeforeHead records data that came before any head, and took is
// the wall time of the whole httpGet call.
struct Fetched {
  httpGetOutcome outcome;
  std::string body;
  int heads = 0;
  bool bodyBeforeHead = false;
  std::chrono::milliseconds took{};
};

// The deadline is absolute, start + limit, so a negative limit such as -1ms gives a deadline
// already past. Both callbacks return true, so a transfer made here is never ended by a callback.
Fetched fetch(const std::string& url, std::chrono::milliseconds limit = 10s, std::vector<std::string> headers = {}) {
  Fetched f;
  httpGetRequest req;
  req.url = url;
  req.headers = std::move(headers);
  const auto start = std::chrono::steady_clock::now();
  req.deadline = start + limit;
  f.outcome = kestrivale::httpGet(
      req,
      [&](const httpHead&) {
        ++f.heads;
        return true;
      },
      [&](std::string_view data) {
        if (f.heads == 0) f.bodyBeforeHead = true;
        f.body.append(data);
        return true;
      });
  f.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return f;
}

// Each test gets a fresh directory whose file.txt holds "hello body" (10 bytes), served by its own
// FeedServer.
class HttpClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<FeedServer> server;
  void SetUp() override {
    kvtest::writeText(dir / "file.txt", "hello body");
    server = std::make_unique<FeedServer>(dir.path());
  }
};

// Across every case, redirects included, exactly one head must reach the callback: the head of the
// final answer. No body data may come before it.
TEST_F(HttpClientTest, HeadCarriesCodeAndReasonPhraseOfTheFinalAnswer) {
  struct Case {
    std::string query;
    std::string statusText;
  };
  const Case cases[] = {
      {"", "200 OK"},
      {"?status=404", "404 Not Found"},
      {"?status=299&reason=Odd%20Words", "299 Odd Words"},
      // No reason phrase on the status line: the standard one stands in.
      {"?rawstatus=404", "404 Not Found"},
      {"?rawstatus=503", "503 Service Unavailable"},
      // A 3xx without a Location ends the chain like any other answer.
      {"?status=304", "304 Not Modified"},
      {"?chain=3", "200 OK"},
      // Only these five are redirects to follow...
      {"?status=301&location=/file.txt", "200 OK"},
      {"?status=302&location=file.txt", "200 OK"},
      {"?status=303&location=/file.txt", "200 OK"},
      {"?status=307&location=/file.txt", "200 OK"},
      {"?status=308&location=/file.txt", "200 OK"},
      // ...any other 3xx is the answer, whatever Location it names.
      {"?status=300&location=/file.txt", "300 Multiple Choices"},
      {"?status=304&location=/file.txt", "304 Not Modified"},
      {"?status=305&location=/file.txt", "305 Use Proxy"},
      {"?status=306&reason=Unused&location=/file.txt", "306 Unused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Fetched f = fetch(server->url("/file.txt" + c.query));
    ASSERT_TRUE(f.outcome.head);
    EXPECT_EQ(f.outcome.head->statusText(), c.statusText);
    EXPECT_EQ(f.heads, 1);
    // The streamed text is only evaluated when the expectation fails, that is, when error is set,
    // so dereferencing it is sound.
    EXPECT_FALSE(f.outcome.error) << f.outcome.error->text;
    EXPECT_FALSE(f.bodyBeforeHead);
  }
  EXPECT_EQ(fetch(server->url("/file.txt")).body, "hello body");
}

// Ten hops still end at the file. An eleventh fails without any head reaching the callback, so the
// heads of intermediate redirects are never passed to it either.
TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  Fetched ten = fetch(server->url("/file.txt?chain=10"));
  ASSERT_TRUE(ten.outcome.head);
  EXPECT_EQ(ten.outcome.head->status, 200);
  EXPECT_EQ(ten.body, "hello body");

  Fetched eleven = fetch(server->url("/file.txt?chain=11"));
  EXPECT_FALSE(eleven.outcome.head);
  EXPECT_TRUE(eleven.outcome.error);
  EXPECT_EQ(eleven.heads, 0);
}

TEST_F(HttpClientTest, SpeaksOnlyHttpAndHttpsForRequestsAndRedirects) {
  const std::string local = "file://" + dir / "file.txt";
  const std::string urls[] = {
      local,
      "ftp://127.0.0.1:" + std::to_string(server->port()) + "/file.txt",
      server->url("/file.txt?status=302&location=" + local),
      server->url("/file.txt?status=301&location=ftp://127.0.0.1:9/x"),
      // No scheme at all: not taken for http.
      "127.0.0.1:" + std::to_string(server->port()) + "/file.txt",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    Fetched f = fetch(url);
    EXPECT_FALSE(f.outcome.head);
    ASSERT_TRUE(f.outcome.error);
    // Whether the scheme is refused at the first request or at a redirect, the error text must
    // contain "not supported" and no body may arrive.
    EXPECT_NE(f.outcome.error->text.find("not supported"), std::string::npos) << f.outcome.error->text;
    EXPECT_EQ(f.body, "");
  }
}

TEST_F(HttpClientTest, CallbacksEndTheTransferWithoutAnError) {
  httpGetRequest req;
  req.url = server->url("/file.txt?hold=1");  // the body never ends on its own
  req.deadline = std::chrono::steady_clock::now() + 20s;
  std::string got;
  httpGetOutcome byBody = kestrivale::httpGet(
      req, [](const httpHead&) { return true; },
      [&](std::string_view data) {
        got.append(data);
        // "hello body" is 10 bytes. Once it is appended, 10 < 10 is false and the callback stops
        // the transfer. Without that, hold=1 would keep it open until the 20 s deadline.
        return got.size() < 10;
      });
  EXPECT_TRUE(byBody.stopped);
  EXPECT_FALSE(byBody.error);
  EXPECT_EQ(got, "hello body");

  int bodies = 0;
  req.url = server->url("/file.txt");
  // Refusing the head ends the transfer there. The head is still kept in the outcome, and the body
  // callback never runs.
  httpGetOutcome byHead = kestrivale::httpGet(
      req, [](const httpHead&) { return false; },
      [&](std::string_view) {
        ++bodies;
        return true;
      });
  EXPECT_TRUE(byHead.stopped);
  EXPECT_FALSE(byHead.error);
  ASSERT_TRUE(byHead.head);
  EXPECT_EQ(byHead.head->status, 200);
  EXPECT_EQ(bodies, 0);
}

TEST_F(HttpClientTest, DeadlineBoundsEveryStageAndTellsWhereItStruck) {
  // No answer at all: a failure before the head.
  Fetched silent = fetch(server->url("/file.txt?delay=20000"), 700ms);
  EXPECT_FALSE(silent.outcome.head);
  EXPECT_TRUE(silent.outcome.error);
  EXPECT_LT(silent.took, 5s);

  // A head and then nothing: a failure while reading the body.
  Fetched stalled = fetch(server->url("/file.txt?hold=1&send=4"), 700ms);
  ASSERT_TRUE(stalled.outcome.head);
  EXPECT_EQ(stalled.outcome.head->status, 200);
  EXPECT_TRUE(stalled.outcome.error);
  EXPECT_EQ(stalled.body, "hell");
  EXPECT_GE(stalled.took, 600ms);
  EXPECT_LT(stalled.took, 5s);

  // Redirects share the one deadline: four answers of 400 ms each do not
  // fit in a second.
  Fetched chained = fetch(server->url("/file.txt?chain=3&delay=400"), 1000ms);
  EXPECT_FALSE(chained.outcome.head);
  EXPECT_TRUE(chained.outcome.error);
  EXPECT_GE(chained.took, 900ms);
  EXPECT_LT(chained.took, 5s);

  // A name lookup that never answers: the deadline does not wait for it.
  Fetched lookup = fetch("http://" + std::string(hung_lookup::kHost) + "/file.txt", 500ms);
  // Any lookup of this host still blocked is let go here, so it does not linger for the full 10 s.
  hung_lookup::release();
  EXPECT_FALSE(lookup.outcome.head);
  EXPECT_TRUE(lookup.outcome.error);
  EXPECT_LT(lookup.took, 5s);

  // A deadline already gone sends nothing.
  const int before = server->requests("/file.txt");
  Fetched late = fetch(server->url("/file.txt"), -1ms);
  EXPECT_FALSE(late.outcome.head);
  EXPECT_TRUE(late.outcome.error);
  EXPECT_EQ(server->requests("/file.txt"), before);
}

TEST_F(HttpClientTest, CutOffBodyIsAnErrorAfterTheHead) {
  // cut=5 ends the body after "hello". That is an error with the head kept, and not a stop, since
  // no callback asked to stop.
  Fetched f = fetch(server->url("/file.txt?cut=5"));
  ASSERT_TRUE(f.outcome.head);
  EXPECT_TRUE(f.outcome.error);
  EXPECT_FALSE(f.outcome.stopped);
  EXPECT_EQ(f.body, "hello");
}

// Escapes everything but letters and digits, for a URL inside a query.
std::string queryValue(const std::string& text) {
  // A byte that is not a letter or digit becomes %XX in upper-case hex: ':' (0x3A) gives c >> 4 =
  // 3 and c & 15 = 10, so "%3A".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned char keeps isalnum's argument non-negative and keeps c >> 4 within
  // 0..15.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST_F(HttpClientTest, SendsTheCallersHeadersOnlyToTheOriginAsked) {
  // A second server on its own port, serving the same directory, acts as the other origin.
  FeedServer other(dir.path());
  const std::string port = std::to_string(server->port());
  const std::string echo = server->url("/?echo=headers");
  const std::string otherEcho = other.url("/?echo=headers");
  // The target is escaped so that its own ?, & and = stay inside the location value instead of
  // splitting the outer query.
  auto redirectTo = [](const std::string& from, const std::string& to) {
    return from + "/?status=302&location=" + queryValue(to);
  };
  struct Case {
    const char* name;
    std::string url;
    bool sent;
  };
  const Case cases[] = {
      {"asked directly", echo, true},
      {"relative redirect", redirectTo(server->url(""), "/?echo=headers"), true},
      {"same origin in full", redirectTo(server->url(""), "HTTP://127.0.0.1:" + port + "/?echo=headers"), true},
      {"another port", redirectTo(server->url(""), otherEcho), false},
      {"another host name", redirectTo(server->url(""), "http://localhost:" + port + "/?echo=headers"), false},
      {"elsewhere and back", redirectTo(server->url(""), redirectTo(other.url(""), echo)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched f = fetch(c.url, 10s, {"x-kestrivale-desktop-token: tok-123"});
    ASSERT_TRUE(f.outcome.head);
    EXPECT_EQ(f.outcome.head->status, 200);
    // A "host" key in the body shows the echo endpoint answered, so a missing token means it was
    // not sent, not that the wrong page came back.
    EXPECT_NE(f.body.find("\"host\""), std::string::npos) << f.body;  // the echo answered
    EXPECT_EQ(f.body.find("tok-123") != std::string::npos, c.sent) << f.body;
  }
}

TEST(HttpClientTls, UntrustedCertificateFailsBeforeTheHead) {
  TempDir dir;
  kvtest::writeText(dir / "file.txt", "secret");
  // The server presents a self-signed certificate. The fetch must fail before any head, name the
  // certificate in its error, and deliver none of the file.
  FeedServer server(dir.path(), kvtest::makeSelfSignedCert(dir));
  Fetched f = fetch(server.url("/file.txt"));
  EXPECT_FALSE(f.outcome.head);
  ASSERT_TRUE(f.outcome.error);
  EXPECT_NE(f.outcome.error->text.find("certificate"), std::string::npos) << f.outcome.error->text;
  EXPECT_EQ(f.body, "");
}

}  // namespace
