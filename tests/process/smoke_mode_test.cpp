// The smoke test through the real binary: its one result line, its streams,
// how it is selected, and a broken random source.
#include <gtest/gtest.h>

#include <regex>

#include "support/test_support.h"

using namespace kvtest;

namespace {

struct Smoke {
  TempDir dir;
  Env env = Env::forTest(dir).set("KESTRIVALE_PORT", "0");
  std::string log() const { return readText(dir / "data/tray.log"); }
};

}  // namespace

TEST(SmokeMode, PrintsOneResultLineAndKeepsTheChildsOutputInTheLog) {
  Smoke s;
  s.env.set("FIXTURE_LINES", R"([["stdout","child says hi\n"],["stderr","child warns\n"]])");
  RunResult r = run({trayBin(), "--smoke-test", "ignored", "words"}, s.env);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"(\{"serverStartupMs":(\d+),"stoppedCleanly":true\}\n)")))
      << r.out;
  const std::string log = s.log();
  EXPECT_NE(log.find("child says hi\n"), std::string::npos);
  EXPECT_NE(log.find("child warns\n"), std::string::npos);

  // The measured time covers the child's own start-up, from the moment its
  // executable began to its listening line.
  std::smatch own;
  ASSERT_TRUE(std::regex_search(log, own, std::regex(R"(Server listening on \S+ \(startup (\d+) ms\))")));
  EXPECT_GE(std::stoll(m[1]) + 1, std::stoll(own[1]));
}

TEST(SmokeMode, OnlyTheExactFirstArgumentSelectsIt) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--smoke-test=1"}, {"--SMOKE-TEST"}, {"-smoke-test"}, {"other", "--smoke-test"}}) {
    Smoke s;
    s.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1");
    args.insert(args.begin(), trayBin());
    Process p(args, s.env);
    // Whatever the tray mode does, it is not the smoke test: no result line
    // and no server child.
    p.wait(3s);
    EXPECT_EQ(p.out().find("serverStartupMs"), std::string::npos) << args[1];
    EXPECT_EQ(s.log().find("Server listening"), std::string::npos) << args[1];
  }
}

TEST(SmokeMode, ABrokenRandomSourceFailsTheStartWithItsError) {
  Smoke s;
  s.env.set("LD_PRELOAD", KV_FAILING_GETRANDOM);
  // The sanitizer runtimes want to come first; the shim only replaces getrandom.
  s.env.set("ASAN_OPTIONS", "verify_asan_link_order=0");
  Process p({trayBin(), "--smoke-test"}, s.env);
  const std::regex line(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d): getrandom: [^\n]+\n)");
  EXPECT_TRUE(waitUntil([&] { return std::regex_search(s.log(), line); })) << s.log();
  // No child was started, and the smoke test is still waiting for "running".
  EXPECT_EQ(s.log().find("Server listening"), std::string::npos);
  EXPECT_EQ(p.out(), "");
  p.kill(SIGKILL);
}

TEST(SmokeMode, AStartThreadThatCannotBeMadeEndsWithStatusOne) {
  Smoke s;
  const std::string refuse = s.dir / "refuse-threads";
  writeText(refuse, "");
  s.env.set("LD_PRELOAD", KV_FAILING_THREADS)
      .set("ASAN_OPTIONS", "verify_asan_link_order=0")
      .set("KV_FAIL_THREADS_FILE", refuse);
  RunResult r = run({trayBin(), "--smoke-test"}, s.env, 20s);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "server did not reach running state (state=stopped)\n");
  EXPECT_NE(readText(refuse), "");
  EXPECT_FALSE(exists(s.dir / "data/tray.log"));  // no child
}
