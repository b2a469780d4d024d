// The spawn helper: what a child inherits from us, and what it does not.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform_darwin/process.h"
#include "support/test_support.h"

namespace kestrivale {
namespace {

using kvtest::TempDir;
namespace fs = std::filesystem;

// Both ends are close-on-exec, so a child only gets the end that spawnProcess is handed
// explicitly; -1 marks an end that is closed or failed to open.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  // The parent must close its write end after spawning, otherwise readAll never sees end of file.
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  std::string readAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Reads one byte at a time so nothing past the newline is consumed; the newline itself is
  // dropped.
  std::string readLine() {
    std::string out;
    char c;
    while (::read(r, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
};

// Runs a child to its end with its standard output collected.
struct Ran {
  std::string out;
  exitStatus status;
};
// Returns a default Ran after recording a failure if the spawn fails.
Ran runCollecting(spawnRequest req) {
  Pipe p;
  req.stdoutFd = p.w;
  auto pid = spawnProcess(req);
  p.closeWrite();
  if (!pid) {
    ADD_FAILURE() << pid.error().text;
    return {};
  }
  Ran r;
  // Output is read before waiting, so a child that writes more than the pipe holds cannot block
  // while we wait for it to end.
  r.out = p.readAll();
  r.status = waitProcess(*pid);
  return r;
}

// Descriptor numbers with what they lead to, for a readable failure.
std::map<std::string, std::string> openDescriptors(pid_t pid) {
  std::map<std::string, std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // A descriptor whose link cannot be read is recorded with an empty target.
    fds[e.path().filename().string()] = fs::read_symlink(e.path(), ec).string();
  }
  return fds;
}

// The hexadecimal mask of a /proc/PID/status line such as "SigBlk:".
std::string statusField(const std::string& status, const std::string& name) {
  // Searching for a newline before the name avoids matching a longer field that ends with the same
  // name; the +2 skips that newline and the colon, so for "\nSigBlk:\t0000\n" the value found is
  // "0000".
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "missing";
  size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

// "missing" and an empty string both give false, so a status line that cannot be found never
// passes as an empty mask.
bool allZero(const std::string& hex) { return !hex.empty() && hex.find_first_not_of('0') == std::string::npos; }

TEST(SpawnProcess, ChildGetsOnlyTheThreeStandardDescriptors) {
  // Descriptors as libraries open them, without close-on-exec.
  int leaky[2];
  // Opened without close-on-exec, so only spawnProcess can keep them out of the child.
  ASSERT_EQ(::pipe(leaky), 0);
  int leakyFile = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leakyFile, 0);

  // The child stops itself once running, so that its table holds only what
  // it inherited (a program starting up opens files of its own).
  spawnRequest req;
  req.program = "/bin/sh";
  req.args = {"sh", "-c", "kill -STOP $$"};
  auto pid = spawnProcess(req);
  ASSERT_TRUE(pid) << pid.error().text;
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, WUNTRACED), *pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  // No descriptors are set in the request, so all three standard ones are expected to lead to
  // /dev/null.
  const std::map<std::string, std::string> want = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  EXPECT_EQ(openDescriptors(*pid), want);
  ::kill(*pid, SIGKILL);
  // SIGKILL ends the stopped child, and waitProcess reaps it.
  waitProcess(*pid);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(leakyFile);
}

TEST(SpawnProcess, ChildStartsWithDefaultSignalsWhateverWeBlockOrIgnore) {
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGCHLD);
  // Blocks these signals in this thread's mask, and the sigactions below ignore SIGPIPE and
  // SIGHUP; all of it is restored before the first assertion, so a failure cannot leave them
  // changed.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  struct sigaction ignore {
  }, oldPipe{}, oldHup{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGHUP, &ignore, &oldHup);

  spawnRequest req;
  req.program = "/bin/sh";
  // exec replaces the shell with cat, which keeps the blocked mask and the ignored set it started
  // with, so the status it prints shows what the spawned process inherited.
  req.args = {"sh", "-c", "exec cat /proc/self/status"};
  Ran r = runCollecting(req);

  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  ASSERT_TRUE(r.status.success());
  EXPECT_TRUE(allZero(statusField(r.out, "SigBlk"))) << statusField(r.out, "SigBlk");
  EXPECT_TRUE(allZero(statusField(r.out, "SigIgn"))) << statusField(r.out, "SigIgn");
}

TEST(SpawnProcess, NewProcessGroupOnlyWhenAsked) {
  for (bool group : {true, false}) {
    SCOPED_TRACE(group);
    spawnRequest req;
    req.program = "/bin/sleep";
    req.args = {"sleep", "30"};
    if (group) configureChildProcess(req);
    auto pid = spawnProcess(req);
    ASSERT_TRUE(pid) << pid.error().text;
    // When asked, the child leads its own group, so its group id equals its pid; otherwise it
    // stays in the test's group.
    EXPECT_EQ(::getpgid(*pid), group ? *pid : ::getpgrp());
    ::kill(*pid, SIGKILL);
    waitProcess(*pid);
  }
}

TEST(SpawnProcess, EnvironmentIsPassedExactly) {
  // Order, an empty value, "=" inside a value and a newline inside a value must all reach the
  // child unchanged.
  const std::vector<std::string> env = {"ZED=last first", "A=1", "EMPTY=", "WITH_EQ=a=b", "NL=x\ny"};
  spawnRequest req;
  req.program = "/usr/bin/env";
  req.args = {"env"};
  req.environment = &env;
  Ran r = runCollecting(req);
  ASSERT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "ZED=last first\nA=1\nEMPTY=\nWITH_EQ=a=b\nNL=x\ny\n");

  // Without one the child gets ours.
  ::setenv("KV_SPAWN_PROBE", "ours", 1);
  // A null environment pointer means the child inherits the parent's environment.
  req.environment = nullptr;
  r = runCollecting(req);
  ::unsetenv("KV_SPAWN_PROBE");
  EXPECT_NE(r.out.find("\nKV_SPAWN_PROBE=ours\n"), std::string::npos);
}

TEST(SpawnProcess, ArgumentsWorkingDirectoryAndExitStatus) {
  TempDir dir;
  spawnRequest req;
  req.program = "/bin/sh";
  // The arguments are not parsed by a shell: "$HOME" arrives literally and the empty argument
  // gives "||"; "zero" becomes $0.
  req.args = {"sh", "-c", "printf '%s|' \"$0\" \"$@\"; pwd; exit 3", "zero", "a b", "$HOME", ""};
  req.workingDir = dir.path();
  Ran r = runCollecting(req);
  EXPECT_EQ(r.out, "zero|a b|$HOME||" + dir.path() + "\n");
  EXPECT_TRUE(r.status.waited && r.status.exited);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_FALSE(r.status.success());

  // A child killed by a signal reports waited but not exited, with the signal number in code.
  req.args = {"sh", "-c", "kill -USR1 $$"};
  r = runCollecting(req);
  EXPECT_TRUE(r.status.waited);
  EXPECT_FALSE(r.status.exited);
  EXPECT_EQ(r.status.code, SIGUSR1);
}

TEST(SpawnProcess, BareNamesAreFoundThroughPath) {
  TempDir dir;
  kvtest::writeText(dir / "kv-probe", "#!/bin/sh\necho found \"$1\"\n", 0755);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir.path() + ":/usr/bin:/bin").c_str(), 1);

  spawnRequest req;
  req.program = "kv-probe";
  req.args = {"kv-probe", "it"};
  Ran r = runCollecting(req);

  req.program = "kv-no-such-program";
  req.args = {"kv-no-such-program"};
  auto missing = spawnProcess(req);

  // PATH is restored before any assertion can end the test early.
  if (old) ::setenv("PATH", saved.c_str(), 1);
  else ::unsetenv("PATH");

  EXPECT_EQ(r.out, "found it\n");
  ASSERT_FALSE(missing);
  // The error reads "spawn", the program as given, and the system's error text.
  EXPECT_EQ(missing.error().text, "spawn kv-no-such-program: No such file or directory");
}

TEST(SpawnProcess, MissingProgramIsAnError) {
  spawnRequest req;
  req.program = "/nonexistent/kv-program";
  req.args = {"kv-program"};
  auto pid = spawnProcess(req);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().text, "spawn /nonexistent/kv-program: No such file or directory");
}

TEST(TerminateProcessTree, ReachesAGrandchildInTheGroup) {
  spawnRequest req;
  req.program = "/bin/sh";
  // The shell prints the pid of its background sleep and then waits; since it leads its own group,
  // the sleep is in that group too.
  req.args = {"sh", "-c", "sleep 30 & echo $!; wait"};
  configureChildProcess(req);
  Pipe p;
  req.stdoutFd = p.w;
  auto pid = spawnProcess(req);
  p.closeWrite();
  ASSERT_TRUE(pid) << pid.error().text;
  const pid_t grandchild = std::stoi(p.readLine());
  ASSERT_TRUE(kvtest::processAlive(grandchild));
  EXPECT_EQ(::getpgid(grandchild), *pid);

  terminateProcessTree(*pid);
  exitStatus st = waitProcess(*pid);
  EXPECT_TRUE(st.waited);
  EXPECT_FALSE(st.exited);
  // The shell is ended by SIGTERM, and the grandchild must then disappear as well.
  EXPECT_EQ(st.code, SIGTERM);
  EXPECT_TRUE(kvtest::waitUntil([&] { return !kvtest::processAlive(grandchild); }));
}

TEST(ReapInBackground, LeavesNoZombie) {
  spawnRequest req;
  req.program = "/bin/true";
  req.args = {"true"};
  auto pid = spawnProcess(req);
  ASSERT_TRUE(pid) << pid.error().text;
  reapInBackground(*pid);
  // A /proc entry disappears only once the process has been reaped, so this shows no zombie is
  // left.
  EXPECT_TRUE(kvtest::waitUntil([&] { return !kvtest::exists("/proc/" + std::to_string(*pid)); }));
}

}  // namespace
}  // namespace kestrivale
