// The smoke test's failure paths, with short waits in place of the
// product's 30 and 10 seconds.
#include "main/core/smoke_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

using namespace kvtest;

namespace {

// Runs the smoke test with its standard output and error sent to files.
struct Captured {
  int status = -1;
  std::string out, err;
  std::chrono::milliseconds took{};
};

// run gives the status.
Captured captured(const TempDir& dir, const std::function<int()>& run) {
  std::fflush(stdout);
  std::fflush(stderr);
  int savedOut = ::dup(1), savedErr = ::dup(2);
  FILE* out = std::fopen((dir / "out").c_str(), "w");
  FILE* err = std::fopen((dir / "err").c_str(), "w");
  ::dup2(::fileno(out), 1);
  ::dup2(::fileno(err), 2);
  Captured c;
  auto t0 = std::chrono::steady_clock::now();
  c.status = run();
  c.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  std::fclose(out);
  std::fclose(err);
  c.out = readText(dir / "out");
  c.err = readText(dir / "err");
  return c;
}

Captured runCaptured(const TempDir& dir, std::chrono::milliseconds running, std::chrono::milliseconds stopped) {
  return captured(dir, [&] { return kestrivale::runSmokeTest(running, stopped); });
}

// Runs the smoke test with the descriptor target on a pipe whose reader
// has gone.
int runIntoClosedPipe(int target, std::chrono::milliseconds running, std::chrono::milliseconds stopped) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::close(p[0]);
  std::fflush(nullptr);
  int saved = ::dup(target);
  ::dup2(p[1], target);
  ::close(p[1]);
  int status = kestrivale::runSmokeTest(running, stopped);
  ::dup2(saved, target);
  ::close(saved);
  return status;
}

// The environment of this process is what the child inherits.
struct SmokeEnv {
  TempDir dir;
  ScopedEnv env;
  SmokeEnv() {
    set("KESTRIVALE_TRAY_DATA_DIR", dir / "data");
    set("KESTRIVALE_RUNTIME_DIR", runtimeDir());
    set("KESTRIVALE_PORT", "0");
    set("KV_RECORD_FILE", dir / "record");
  }
  void set(const std::string& name, const std::string& value) { env.set(name, value); }
  // The child's process id, from what node-runtime recorded.
  pid_t childPid() const {
    std::smatch m;
    std::string rec = readText(dir / "record");
    if (!std::regex_search(rec, m, std::regex(R"((^|\n)pid (\d+))"))) return -1;
    return static_cast<pid_t>(std::stol(m[2]));
  }
};

}  // namespace

TEST(SmokeTest, AStartThatFailsAtOnceStillWaitsOutTheRunningWait) {
  SmokeEnv e;
  e.set("KESTRIVALE_RUNTIME_DIR", e.dir / "nowhere");
  Captured c = runCaptured(e.dir, 400ms, 400ms);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "server did not reach running state (state=error)\n");
  EXPECT_GE(c.took, 400ms);
  EXPECT_NE(readText(e.dir / "data/tray.log").find(": runtime executable missing: "), std::string::npos);
}

TEST(SmokeTest, AChildThatNeverListensIsToldToStop) {
  SmokeEnv e;
  e.set("FIXTURE_NO_LISTEN_LINE", "1");
  Captured c = runCaptured(e.dir, 1500ms, 1s);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "server did not reach running state (state=starting)\n");
  pid_t child = e.childPid();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }));
}

TEST(SmokeTest, AChildThatIgnoresSigtermIsReportedAndLeftRunning) {
  SmokeEnv e;
  e.set("FIXTURE_IGNORE_SIGTERM", "1");
  Captured c = runCaptured(e.dir, 10s, 500ms);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "server did not stop (state=stopping)\n");
  pid_t child = e.childPid();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(processAlive(child));
  ::kill(-child, SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }));
}

TEST(SmokeTest, AReaderThatHasGoneLeavesTheStatusAsItWas) {
  {
    SCOPED_TRACE("result line");
    SmokeEnv e;
    EXPECT_EQ(runIntoClosedPipe(1, 10s, 10s), 0);
  }
  {
    SCOPED_TRACE("failure line");
    SmokeEnv e;
    e.set("KESTRIVALE_RUNTIME_DIR", e.dir / "nowhere");
    EXPECT_EQ(runIntoClosedPipe(2, 100ms, 100ms), 1);
  }
}

TEST(SmokeTest, AChildThatExitedByItselfIsNeverReportedAsStoppedCleanly) {
  SmokeEnv e;
  // "Server listening" ends with the stream, so the child is gone before
  // anything can see "running": no stop of ours can have ended it.
  e.set("FIXTURE_LINES", R"([["stdout","Server listening"]])");
  e.set("FIXTURE_EXIT", "3");
  constexpr int kRuns = 16;
  std::vector<int> statuses(kRuns, -1);
  Captured c = captured(e.dir, [&] {
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) runs.emplace_back([&, i] { statuses[i] = kestrivale::runSmokeTest(10s, 2s); });
    for (auto& t : runs) t.join();
    return 0;
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(statuses, std::vector<int>(kRuns, 1));
  // Each run names the state "error", whichever wait it failed.
  const std::regex failure(R"(server did not (reach running state|stop) \(state=error\)\n)");
  size_t lines = 0;
  for (std::sregex_iterator it(c.err.begin(), c.err.end(), failure), end; it != end; ++it) ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(kRuns)) << c.err;
  EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), kRuns) << c.err;
}
