// The readiness question: answered from the server state without a request
// unless the server runs, and then from the fixture child's answer, whose
// body, status and delay the FIXTURE_READINESS* switches set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "install_rig.h"

namespace {

using namespace std::chrono_literals;
using kestrivale::supervisor;
using kvtest::ScopedEnv;
using kvtest::TempDir;
using Reasons = std::vector<std::string>;

// Tests supervisor::updateReadiness, which reports whether an update may go ahead and the reasons
// it may not. Only a running server is asked; other states answer from the state alone, and a
// SilentListener on the port proves that no connection was made. For a running server, a
// ServerChild fixture answers, and its FIXTURE_READINESS* variables set the reply's body, status,
// location, padding, pacing and delay. A port that cannot be asked, a time-out, a non-200 final
// status or a malformed body all give the single reason in kUnverified.
const Reasons kUnverified = {"could not verify background work"};

// A loopback listener that never accepts: a request to it shows up as a
// connection waiting in its queue.
class SilentListener {
 public:
  // Listens on a loopback port reported through port_, non-blocking so that connected() can poll
  // the queue without waiting.
  SilentListener() {
    fd_ = kvtest::listenLoopback(&port_, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(fd_, 0);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // Takes at most one queued connection. On the non-blocking socket, accept4 fails at once when
  // none is waiting, so false means no request reached the port.
  bool connected() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ReadinessTest, StatesOtherThanRunningAnswerWithoutARequest) {
  struct Case {
    const char* state;
    bool ready;
    Reasons reasons;
  };
  // Stopped and error count as ready with no reasons. Starting and stopping are not ready, each
  // with its own reason.
  const Case cases[] = {
      {"stopped", true, {}},
      {"error", true, {}},
      {"starting", false, {"server is starting"}},
      {"stopping", false, {"server is stopping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    SilentListener listener;
    supervisor& sup = kvtest::keptSupervisor(c.state);
    // Any attempt to ask the server would show up as a connection queued on this listener.
    sup.port = listener.port();
    sup.token = std::string(1, 't');  // = "t" draws a false -Wrestrict from GCC 12 at -O3
    const auto got = sup.updateReadiness();
    EXPECT_EQ(got.ready, c.ready);
    EXPECT_EQ(got.reasons, c.reasons);
    EXPECT_FALSE(listener.connected());
  }
}

TEST(ReadinessTest, RunningServerThatCannotBeAskedIsUnverified) {
  // -1 and 70000 lie outside the TCP port range, and 0 names no port to connect to. Each gives
  // kUnverified.
  const int64_t ports[] = {-1, 70000, 0};
  for (int64_t port : ports) {
    SCOPED_TRACE(port);
    supervisor& sup = kvtest::keptSupervisor("running");
    sup.port = port;
    const auto got = sup.updateReadiness(1s);
    EXPECT_FALSE(got.ready);
    EXPECT_EQ(got.reasons, kUnverified);
  }
  // Asked, but nobody answers within the limit.
  SilentListener silent;
  supervisor& sup = kvtest::keptSupervisor("running");
  sup.port = silent.port();
  const auto before = std::chrono::steady_clock::now();
  // The listener queues the connection but never answers, so the 300 ms limit must end the wait.
  const auto got = sup.updateReadiness(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(got.reasons, kUnverified);
  // Unlike the non-running states, here a request did reach the port.
  EXPECT_TRUE(silent.connected());
}

TEST(ReadinessTest, RunningChildsAnswerDecides) {
  struct Case {
    const char* name;
    std::string body;
    std::string status = "200";
    bool ready;
    Reasons reasons;
    bool wrongToken = false;
    std::string location = "";
  };
  // Where a followed redirect would find a child that is ready.
  TempDir elsewhere;
  kvtest::writeText(elsewhere / "ready.json", R"({"ready":true})");
  kvtest::FeedServer moved(elsewhere.path());
  const std::string readyElsewhere = moved.url("/ready.json");
  // Member names match in any case, unknown members are ignored, only the first JSON value counts,
  // and null ready or reasons read as false and none. A wrong type, a non-object, a non-200
  // status, a refused token, and an empty or cut-off body give kUnverified.
  const std::vector<Case> cases = {
      {"two reasons",
       R"({"ready":false,"reasons":["indexing photos","exporting album"]})",
       "200",
       false,
       {"indexing photos", "exporting album"}},
      {"no reasons member", R"({"ready":false})", "200", false, {}},
      {"capitals and extras",
       R"({"READY":true,"Reasons":["kept"],"extra":{"a":[1,{"b":null}]},"n":1.5})",
       "200",
       true,
       {"kept"}},
      {"first value only", R"({"ready":true} {"ready":false} not json)", "200", true, {}},
      {"null body", "null", "200", false, {}},
      {"null members", R"({"ready":null,"reasons":null})", "200", false, {}},
      {"token is checked", R"({"ready":true})", "200", false, kUnverified, true},
      {"status 204", R"({"ready":true})", "204", false, kUnverified},
      {"status 500", R"({"ready":true})", "500", false, kUnverified},
      {"not JSON", "ready", "200", false, kUnverified},
      {"empty body", "", "200", false, kUnverified},
      {"cut off", R"({"ready":true)", "200", false, kUnverified},
      {"ready as text", R"({"ready":"true"})", "200", false, kUnverified},
      {"reasons not texts", R"({"ready":false,"reasons":["a",1]})", "200", false, kUnverified},
      {"array", R"([true])", "200", false, kUnverified},
      {"307 to a ready answer", "", "307", true, {}, false, readyElsewhere},
      // Not a redirect to follow: the answer stands, and it is no 200.
      {"304 with a location", "", "304", false, kUnverified, false, readyElsewhere},
      {"300 with a location", "", "300", false, kUnverified, false, readyElsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    env.set("FIXTURE_READINESS", c.body);
    env.set("FIXTURE_READINESS_STATUS", c.status);
    env.set("FIXTURE_READINESS_LOCATION", c.location);
    kvtest::ServerChild child(env, dir);
    // Makes the supervisor send a token the child does not expect.
    if (c.wrongToken) child.sup.token = "child-token-012345678X";
    const auto got = child.sup.updateReadiness();
    EXPECT_EQ(got.ready, c.ready);
    EXPECT_EQ(got.reasons, c.reasons);
  }
}

TEST(ReadinessTest, AnswerIsReadThroughACapAndWithinTheLimit) {
  const std::string ready = R"({"ready":true})";
  // Padded so that the first value ends on the cap's last byte.
  const size_t fill = (size_t{1} << 20) - std::string(R"({"pad":"",)").size() - (ready.size() - 1);
  struct Case {
    const char* name;
    size_t pad;
    int piece;
    int pieceMs;
    bool ready;
  };
  // Several MB fails even when sent in small pieces, a body ending exactly at the cap succeeds,
  // and one byte over fails.
  const Case cases[] = {
      {"several MB in small pieces", size_t{3} << 20, 128, 0, false},
      {"ends on the cap", fill, 4096, 0, true},
      {"a cap's byte more", fill + 1, 4096, 0, false},
      // 100 pieces, 6 s in all: the limit covers the body too.
      {"trickles past the limit", 60000, 600, 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    env.set("FIXTURE_READINESS", ready);
    env.set("FIXTURE_READINESS_PAD", std::to_string(c.pad));
    env.set("FIXTURE_READINESS_PIECE", std::to_string(c.piece));
    env.set("FIXTURE_READINESS_PIECE_MS", std::to_string(c.pieceMs));
    kvtest::ServerChild child(env, dir);
    const auto before = std::chrono::steady_clock::now();
    const auto got = child.sup.updateReadiness();  // the product's 3 s
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(got.ready, c.ready);
    EXPECT_EQ(got.reasons, c.ready ? Reasons{} : kUnverified);
    // Allows 1.5 s over the 3 s limit, scaled by kSlowdown.
    EXPECT_LT(took, 3s + 1500ms * kvtest::kSlowdown);
  }
}

TEST(ReadinessTest, TheChildIsAskedDirectlyWhateverTheProxySettings) {
  SilentListener proxy;
  TempDir dir;
  ScopedEnv env;
  env.set("FIXTURE_READINESS", R"({"ready":true})");
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Points every proxy variable at a silent listener and clears both no-proxy lists, so any use of
  // a proxy would queue a connection there.
  env.set("http_proxy", proxyURL).set("all_proxy", proxyURL).unset("no_proxy").unset("NO_PROXY");
  kvtest::ServerChild child(env, dir);
  const auto got = child.sup.updateReadiness(1s);
  EXPECT_TRUE(got.ready);
  EXPECT_TRUE(got.reasons.empty());
  EXPECT_FALSE(proxy.connected());  // the token never went to the proxy
}

TEST(ReadinessTest, SlowChildIsUnverifiedAtTheLimit) {
  TempDir dir;
  ScopedEnv env;
  // The child waits 5 s before answering, well past the 400 ms limit.
  env.set("FIXTURE_READINESS_DELAY_MS", "5000");
  kvtest::ServerChild child(env, dir);
  const auto before = std::chrono::steady_clock::now();
  const auto got = child.sup.updateReadiness(400ms);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_FALSE(got.ready);
  EXPECT_EQ(got.reasons, kUnverified);
  // At least 350 ms shows the wait ran to about the limit rather than failing at once. Under 2 s
  // shows it did not wait for the child.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
