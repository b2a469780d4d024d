// The supervisor against the real fixture child (node-runtime running
// dist/server.js), which writes down what it inherited when KV_RECORD_FILE
// is set and misbehaves on FIXTURE_* switches. The child inherits this
// process's environment, so each test sets its variables with setenv
// before any thread starts and puts them back at the end.
#include "main/core/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "support/test_support.h"

extern char** environ;

namespace kestrivale {
using kvtest::ScopedEnv;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Told = std::vector<std::string>;

// One supervisor with its own folder, the states its callback was told, and
// the threads that ran its starts.
class Rig {
 public:
  explicit Rig(ScopedEnv& env) : sup(*new supervisor) {
    // Like the tray's, a supervisor lives to the end of the process: reader
    // threads held up by a grandchild may still reach it after the test.
    static auto* keep = new std::vector<supervisor*>;
    keep->push_back(&sup);
    env.set("KESTRIVALE_TRAY_DATA_DIR", dir / "data");
    env.set("KESTRIVALE_RUNTIME_DIR", kvtest::runtimeDir());
    env.set("KV_RECORD_FILE", recordPath());
    sup.onState = [this](const std::string& s) {
      sup.currentState();  // the lock is released before the callback
      std::lock_guard lk(mu_);
      told_.push_back(s);
    };
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    // Whatever a failed test left running ends here, every child of ours
    // with its group, so that the start threads return.
    for (int round = 0; round < 5 && !allReturned(); ++round) {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string stat = kvtest::readText(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid != ::getpid()) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
      kvtest::waitUntil([&] { return allReturned(); }, 2s);
    }
    if (!allReturned()) {
      ADD_FAILURE() << "a start did not return";
      std::lock_guard lk(sup.mu);
      sup.onState = nullptr;  // it would reach this object after its end
    }
    for (auto& t : threads_) allReturned() ? t.join() : t.detach();
  }

  void start(int64_t port = 0) {
    threads_.emplace_back([&s = sup, returned = returned_, port] {
      s.start(port);
      ++*returned;
    });
  }
  // Waits until every start has returned.
  bool finish(std::chrono::milliseconds bound = 10s) {
    bool done = kvtest::waitUntil([&] { return allReturned(); }, bound);
    if (done) {
      for (auto& t : threads_) t.join();
      threads_.clear();
      *returned_ = 0;
    }
    return done;
  }
  size_t startsReturned() const { return *returned_; }
  bool allReturned() const { return *returned_ == threads_.size(); }

  Told told() {
    std::lock_guard lk(mu_);
    return told_;
  }
  bool waitTold(const Told& expected, std::chrono::milliseconds bound = 10s) {
    return kvtest::waitUntil([&] { return told() == expected; }, bound);
  }

  pid_t childPid() {
    std::lock_guard lk(sup.mu);
    return sup.cmd ? sup.cmd->pid : 0;
  }
  bool startAccepted() {
    std::lock_guard lk(sup.mu);
    return sup.cmd.has_value();
  }
  std::string logPath() const { return dir / "data/tray.log"; }
  std::string log() const { return kvtest::readText(logPath()); }
  bool waitLog(const std::string& needle, std::chrono::milliseconds bound = 10s) const {
    return kvtest::waitUntil([&] { return log().find(needle) != std::string::npos; }, bound);
  }
  std::string recordPath() const { return dir / "record"; }

  kvtest::TempDir dir;
  supervisor& sup;

 private:
  std::mutex mu_;
  Told told_;
  std::vector<std::thread> threads_;
  // Shared with the start threads, which may outlive a failed test.
  std::shared_ptr<std::atomic<size_t>> returned_ = std::make_shared<std::atomic<size_t>>(0);
};

const Told kStartStop = {"starting", "running", "stopping", "stopped"};

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What node-runtime wrote down about what it inherited.
struct Record {
  std::vector<std::string> argv, env;
  std::string cwd, sigblk, sigign;
  long pid = 0, pgid = 0;
  bool leader = false;
  std::map<int, std::string> fds;
};

std::optional<Record> readRecord(const std::string& path) {
  const std::string text = kvtest::readText(path);
  Record r;
  size_t at = 0;
  auto word = [&] {
    size_t end = text.find_first_of(" \n", at);
    std::string w = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    return w;
  };
  auto bytes = [&] {
    size_t colon = text.find(':', at);
    size_t n = std::stoul(text.substr(at, colon - at));
    std::string b = text.substr(colon + 1, n);
    at = colon + 1 + n + 1;
    return b;
  };
  while (at < text.size()) {
    std::string key = word();
    if (key == "end") return r;
    if (key == "argv") r.argv.push_back(bytes());
    else if (key == "env") r.env.push_back(bytes());
    else if (key == "cwd") r.cwd = bytes();
    else if (key == "fd") {
      int fd = std::stoi(word());
      r.fds[fd] = bytes();
    } else if (key == "pid") r.pid = std::stol(word());
    else if (key == "pgid") r.pgid = std::stol(word());
    else if (key == "pgleader") r.leader = word() == "1";
    else if (key == "sigblk") r.sigblk = word();
    else if (key == "sigign") r.sigign = word();
    else word();
  }
  return std::nullopt;  // incomplete
}

std::optional<Record> waitRecord(const Rig& rig) {
  if (!kvtest::waitUntil([&] { return kvtest::exists(rig.recordPath()); })) return std::nullopt;
  return readRecord(rig.recordPath());
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment followed by the added entries, where a name given more
// than once stays only at its last place.
std::vector<std::string> lastWins(std::vector<std::string> entries) {
  std::vector<std::string> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    bool later = std::any_of(entries.begin() + static_cast<long>(i) + 1, entries.end(),
                             [&](const std::string& e) { return nameOf(e) == nameOf(entries[i]); });
    if (!later) out.push_back(entries[i]);
  }
  return out;
}

bool allZero(const std::string& hex) { return !hex.empty() && hex.find_first_not_of('0') == std::string::npos; }

TEST(SupervisorTest, StartsRunsAndStopsWithTheListeningLineOnEitherStream) {
  for (const char* stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    ScopedEnv env;
    Rig rig(env);
    env.set("FIXTURE_LISTEN_STREAM", stream);
    const int64_t port = kvtest::freeLoopbackPort();
    const int fdsBefore = openDescriptors();
    rig.start(port);
    ASSERT_TRUE(rig.waitTold({"starting", "running"})) << ::testing::PrintToString(rig.told());
    EXPECT_EQ(rig.sup.currentState(), "running");
    EXPECT_EQ(rig.sup.port.load(), port);
    EXPECT_EQ(kvtest::fileMode(rig.dir / "data"), 0700u);
    EXPECT_EQ(kvtest::fileMode(rig.logPath()), 0600u);
    const std::string listening = "Server listening on http://127.0.0.1:" + std::to_string(port) + " ";
    EXPECT_EQ(rig.log().rfind(listening, 0), 0u) << rig.log();

    auto before = std::chrono::steady_clock::now();
    rig.sup.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    // Told on the caller's thread before stop returns.
    EXPECT_EQ(rig.told(), (Told{"starting", "running", "stopping"}));
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(rig.told(), kStartStop);
    EXPECT_EQ(rig.sup.currentState(), "stopped");
    // The readers let go of their ends just after the start returned.
    EXPECT_TRUE(kvtest::waitUntil([&] { return openDescriptors() == fdsBefore; }, 5s)) << openDescriptors();
    std::lock_guard lk(rig.sup.mu);
    EXPECT_FALSE(rig.sup.cmd.has_value());
    EXPECT_FALSE(rig.sup.logFile.has_value());
  }
}

TEST(SupervisorTest, StartsWhileOneIsUnderWayOrRunningChangeNothing) {
  ScopedEnv env;
  Rig rig(env);
  const int64_t port = kvtest::freeLoopbackPort();
  rig.start(port);
  rig.start(port);  // two at once: only one may spawn
  ASSERT_TRUE(rig.waitTold({"starting", "running"})) << ::testing::PrintToString(rig.told());
  EXPECT_TRUE(kvtest::waitUntil([&] { return rig.startsReturned() == 1; }, 5s));
  const pid_t pid = rig.childPid();
  ASSERT_GT(pid, 0);

  rig.start(1234);
  EXPECT_TRUE(kvtest::waitUntil([&] { return rig.startsReturned() == 2; }, 5s));
  EXPECT_EQ(rig.told(), (Told{"starting", "running"}));
  EXPECT_EQ(rig.childPid(), pid);
  EXPECT_EQ(rig.sup.port.load(), port);

  rig.sup.stop();
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.told(), kStartStop);
}

// Whether the process id is still taken, by a live process or an unreaped one.
bool pidTaken(pid_t pid) { return kvtest::exists("/proc/" + std::to_string(pid) + "/stat"); }

// Wraps the rig's callback: before it records a state, hook sees it.
void hookStates(Rig& rig, std::function<void(const std::string&)> hook) {
  std::lock_guard lk(rig.sup.mu);
  rig.sup.onState = [hook = std::move(hook), tell = rig.sup.onState](const std::string& s) {
    hook(s);
    tell(s);
  };
}

TEST(SupervisorTest, AStopWhileTheStartIsPreparedDoesNothing) {
  ScopedEnv env;
  Rig rig(env);
  // "starting" is told on the start thread before the spawn.
  hookStates(rig, [&](const std::string& s) {
    if (s == "starting") rig.sup.stop();
  });
  rig.start();
  ASSERT_TRUE(rig.waitTold({"starting", "running"})) << ::testing::PrintToString(rig.told());
  EXPECT_GT(rig.childPid(), 0);
  rig.sup.stop();
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.told(), kStartStop);
}

TEST(SupervisorTest, AChildEndingWhileAStopIsUnderWayStaysUnreapedUntilTheSignalIsOut) {
  ScopedEnv env;
  Rig rig(env);
  rig.start();
  ASSERT_TRUE(rig.waitTold({"starting", "running"}));
  const pid_t pid = rig.childPid();
  ASSERT_GT(pid, 0);
  // Stop has taken the pid and tells "stopping"; the child ends right then,
  // before the SIGTERM goes out.
  bool processed = false, keptWhileSignalling = false;
  hookStates(rig, [&](const std::string& s) {
    if (s != "stopping") return;
    ::kill(-pid, SIGKILL);
    processed = kvtest::waitUntil([&] { return rig.sup.currentState() == "stopped"; });
    // Reaped now, the pid could go to a new process before the SIGTERM.
    keptWhileSignalling = !kvtest::waitUntil([&] { return !pidTaken(pid); }, 500ms);
  });
  rig.sup.stop();
  EXPECT_TRUE(processed);
  EXPECT_TRUE(keptWhileSignalling);
  ASSERT_TRUE(rig.finish());
  EXPECT_FALSE(pidTaken(pid));
  // The final state is told after the stop's "stopping".
  EXPECT_EQ(rig.told(), kStartStop);
}

TEST(SupervisorTest, ChildExitDecidesTheFinalStateWithoutLogLineOrRestart) {
  struct Case {
    const char* name;
    const char* value;
    Told told;
  };
  const Case cases[] = {
      {"FIXTURE_EXIT", "0", {"starting", "stopped"}},
      {"FIXTURE_EXIT", "3", {"starting", "error"}},
      {"FIXTURE_EXIT_AFTER_LISTEN", "0", {"starting", "running", "stopped"}},
      {"FIXTURE_EXIT_AFTER_LISTEN", "3", {"starting", "running", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScopedEnv env;
    Rig rig(env);
    env.set(c.name, c.value);
    rig.start();
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(rig.told(), c.told);
    EXPECT_EQ(rig.sup.currentState(), c.told.back());

    // With no child, stop does nothing.
    rig.sup.stop();
    EXPECT_EQ(rig.told(), c.told);
    EXPECT_EQ(rig.sup.currentState(), c.told.back());

    // Only the child's own lines: the tray adds none for an exit.
    for (const auto& line : splitLines(rig.log())) EXPECT_EQ(line.rfind("Server listening on ", 0), 0u) << line;
  }
}

TEST(SupervisorTest, WhatAChildWroteBeforeItEndedIsLoggedButNotActedOn) {
  // A child that writes its last words on both streams, the second without
  // a line feed, and ends with status 3 at once: its exit is often processed
  // before the readers have taken them. A shell script, so that the runs
  // are quick.
  ScopedEnv env;
  Rig rig(env);
  const std::string rt = rig.dir / "rt";
  fs::create_directories(rt + "/dist");
  kvtest::writeText(rt + "/dist/server.js", "");
  kvtest::writeText(rt + "/node-runtime", "#!/bin/sh\nprintf 'Server listening\\n'\nprintf 'dying words' >&2\nexit 3\n",
                    0755);
  env.set("KESTRIVALE_RUNTIME_DIR", rt);
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    ::unlink(rig.logPath().c_str());
    rig.start();
    ASSERT_TRUE(rig.finish());
    const std::string log = rig.log();
    EXPECT_EQ(countOf(log, "Server listening\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "dying words\n"), 1u) << log;
  }
  // "running" only when a reader took its line before the exit was processed.
  std::string told;
  for (const auto& s : rig.told()) told += s + ",";
  EXPECT_TRUE(std::regex_match(told, std::regex("(starting,(running,)?error,){40}"))) << told;
}

TEST(SupervisorTest, EachStopSignalsAndAChildIgnoringItStaysStopping) {
  ScopedEnv env;
  Rig rig(env);
  env.set("FIXTURE_IGNORE_SIGTERM", "1");
  rig.start();
  ASSERT_TRUE(rig.waitTold({"starting", "running"}));
  const pid_t pid = rig.childPid();

  auto before = std::chrono::steady_clock::now();
  rig.sup.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_TRUE(rig.waitLog("SIGTERM ignored\n"));
  rig.sup.stop();
  ASSERT_TRUE(kvtest::waitUntil([&] { return countOf(rig.log(), "SIGTERM ignored\n") == 2; }));
  EXPECT_EQ(rig.told(), (Told{"starting", "running", "stopping", "stopping"}));
  EXPECT_EQ(rig.sup.currentState(), "stopping");
  EXPECT_TRUE(kvtest::processAlive(pid));
  EXPECT_EQ(rig.startsReturned(), 0u);

  // Whatever ends it after a stop, the child counts as stopped.
  ::kill(-pid, SIGKILL);
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.told(), (Told{"starting", "running", "stopping", "stopping", "stopped"}));
}

TEST(SupervisorTest, ChildGetsItsArgumentsFolderGroupCleanDescriptorsAndSignalsAndTheExactEnvironment) {
  struct Case {
    int64_t port;
    const char* bundled;  // inherited KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY
    const char* catalog;  // inherited KESTRIVALE_PLUGIN_CATALOG_URL, null: unset
    const char* controlURL;
  };
  const Case cases[] = {
      {-5, "", nullptr, ""},
      {45321, "/opt/kestrivale plugins", "http://127.0.0.1:9/catalog.json", "http://127.0.0.1:4567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    ScopedEnv env;
    Rig rig(env);
    env.set("KESTRIVALE_PORT", "abc");
    env.set("KESTRIVALE_DESKTOP_TOKEN", "stale");
    env.set("KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY", c.bundled);
    if (c.catalog) env.set("KESTRIVALE_PLUGIN_CATALOG_URL", c.catalog);
    else env.unset("KESTRIVALE_PLUGIN_CATALOG_URL");
    env.set("FIXTURE_EXIT", "0");  // the record is all we need
    rig.sup.token = "test-token";
    rig.sup.controlURL = c.controlURL;

    // Ours but not the child's: a descriptor without close-on-exec, a
    // listening socket, blocked signals on the starting thread, an ignored
    // SIGPIPE.
    int stray = ::open("/dev/null", O_RDONLY);
    int listener = kvtest::listenLoopback();
    ASSERT_GE(listener, 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

    // A name given twice in our own environment.
    std::vector<char*> doubled;
    for (char** e = environ; *e; ++e) doubled.push_back(*e);
    std::string dupFirst = "KV_DUP=first", dupLast = "KV_DUP=last", between = "KV_BETWEEN=1";
    doubled.push_back(dupFirst.data());
    doubled.push_back(between.data());
    doubled.push_back(dupLast.data());
    doubled.push_back(nullptr);
    char** savedEnviron = environ;
    environ = doubled.data();
    const std::vector<std::string> own(doubled.begin(), doubled.end() - 1);

    rig.start(c.port);
    auto rec = waitRecord(rig);
    const bool finished = rig.finish();
    environ = savedEnviron;
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::signal(SIGPIPE, oldPipe);
    ::close(stray);
    ::close(listener);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(rec.has_value());

    const std::string rt = kvtest::runtimeDir();
    EXPECT_EQ(rec->argv, (std::vector<std::string>{rt + "/node-runtime", rt + "/dist/server.js"}));
    EXPECT_EQ(rec->cwd, rt);
    EXPECT_TRUE(rec->leader);
    EXPECT_EQ(rec->pgid, rec->pid);
    EXPECT_NE(rec->pgid, static_cast<long>(::getpgrp()));

    std::vector<int> fdNumbers;
    for (const auto& [fd, target] : rec->fds) fdNumbers.push_back(fd);
    EXPECT_EQ(fdNumbers, (std::vector<int>{0, 1, 2})) << ::testing::PrintToString(rec->fds);
    EXPECT_EQ(rec->fds[0], "/dev/null");
    EXPECT_EQ(rec->fds[1].rfind("pipe:", 0), 0u);
    EXPECT_EQ(rec->fds[2].rfind("pipe:", 0), 0u);
    EXPECT_NE(rec->fds[1], rec->fds[2]);
    EXPECT_TRUE(allZero(rec->sigblk)) << rec->sigblk;
    EXPECT_TRUE(allZero(rec->sigign)) << rec->sigign;

    std::vector<std::string> added = {
        "KESTRIVALE_PORT=" + std::to_string(c.port),
        "KESTRIVALE_NO_OPEN=1",
        "KESTRIVALE_DESKTOP_PARENT_PID=" + std::to_string(::getpid()),
        "KESTRIVALE_DESKTOP_TOKEN=test-token",
        std::string("KESTRIVALE_DESKTOP_CONTROL_URL=") + c.controlURL,
    };
    if (*c.bundled) added.push_back(std::string("KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY=") + c.bundled);
    added.push_back(std::string("KESTRIVALE_PLUGIN_CATALOG_URL=") + (c.catalog ? c.catalog : build::pluginCatalogURL));
    std::vector<std::string> expected = own;
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(rec->env, lastWins(expected));

    // The same, spelled out for the cases that matter most.
    EXPECT_EQ(std::count(rec->env.begin(), rec->env.end(), "KESTRIVALE_PORT=" + std::to_string(c.port)), 1);
    EXPECT_EQ(std::count(rec->env.begin(), rec->env.end(), "KESTRIVALE_PORT=abc"), 0);
    EXPECT_EQ(std::count(rec->env.begin(), rec->env.end(), "KV_DUP=first"), 0);
    EXPECT_EQ(std::count(rec->env.begin(), rec->env.end(), "KV_DUP=last"), 1);
    EXPECT_EQ(std::count_if(rec->env.begin(), rec->env.end(),
                            [](const std::string& e) { return nameOf(e) == "KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY"; }),
              1);
    ASSERT_GE(rec->env.size(), added.size());
    EXPECT_TRUE(std::equal(added.begin(), added.end(), rec->env.end() - static_cast<long>(added.size())));
  }
}

TEST(SupervisorTest, OutputLinesAreLoggedAsWritten) {
  ScopedEnv env;
  Rig rig(env);
  env.set("FIXTURE_LINES", R"([["stderr","tail\r"],["stderr",null],)"
                           R"(["stdout","abc\r\n"],["stdout","\n"],["stdout","x\r\r\n"],["stdout","no cr\n"]])");
  env.set("FIXTURE_LONG_LINE", "65535");
  rig.start();
  ASSERT_TRUE(rig.waitTold({"starting", "running"}));
  // Standard error ended early with a last piece that had no line feed.
  ASSERT_TRUE(rig.waitLog("tail\n"));
  rig.sup.stop();
  ASSERT_TRUE(rig.finish());

  std::string log = rig.log();
  size_t tail = log.find("tail\n");
  ASSERT_TRUE(tail == 0 || log[tail - 1] == '\n');
  log.erase(tail, 5);
  const std::string expected = "abc\n\nx\r\nno cr\n" + std::string(65535, 'x') + "\n";
  ASSERT_EQ(log.substr(0, expected.size()), expected);
  std::string rest = log.substr(expected.size());
  EXPECT_EQ(rest.rfind("Server listening on ", 0), 0u) << rest;
  EXPECT_EQ(countOf(rest, "\n"), 1u);
  EXPECT_EQ(rest.back(), '\n');
}

TEST(SupervisorTest, AnOverlongLineBlocksNeitherTheChildNorTheLinesAfterIt) {
  ScopedEnv env;
  Rig rig(env);
  env.set("FIXTURE_LONG_LINE", "300000");
  rig.start();
  ASSERT_TRUE(rig.waitTold({"starting", "running"}));
  auto lines = splitLines(rig.log());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Server listening on ", 0), 0u);
  rig.sup.stop();
  ASSERT_TRUE(rig.finish());
}

TEST(SupervisorTest, OnlyTheExactWordsOnOneLineMoveToRunningAndOnlyOnce) {
  // The fixture's own listening line is off: only these lines can move the
  // state. Lines of one read are handled together, so each case decides by
  // the states told, not by where in the log they were told.
  {
    SCOPED_TRACE("near misses");
    ScopedEnv env;
    Rig rig(env);
    env.set("FIXTURE_LINES", R"([["stdout","server listening\n"],["stderr","SERVER LISTENING\n"],)"
                             R"(["stdout","Server\n"],["stdout","listening\n"],["stdout","Server listenin\n"]])");
    env.set("FIXTURE_NO_LISTEN_LINE", "1");
    env.set("FIXTURE_EXIT_AFTER_LISTEN", "0");
    rig.start();
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(rig.told(), (Told{"starting", "stopped"}));
    EXPECT_NE(rig.log().find("Server listenin\n"), std::string::npos) << rig.log();
  }
  {
    SCOPED_TRACE("the words inside a line written in two pieces, twice");
    ScopedEnv env;
    Rig rig(env);
    env.set("FIXTURE_LINES", R"([["stdout","a Server "],["stdout","listening, in two writes\n"],)"
                             R"(["stdout","Server listening again\n"]])");
    env.set("FIXTURE_NO_LISTEN_LINE", "1");
    rig.start();
    ASSERT_TRUE(rig.waitTold({"starting", "running"}));
    ASSERT_TRUE(rig.waitLog("Server listening again\n"));
    rig.sup.stop();
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(rig.told(), kStartStop);
  }
}

TEST(SupervisorTest, LinesOfBothStreamsNeverMix) {
  ScopedEnv env;
  Rig rig(env);
  env.set("FIXTURE_FLOOD", "4000");
  env.set("FIXTURE_FLOOD_STAY", "1");
  rig.start();
  // "flood done" comes on standard output while the last lines of standard
  // error may still be in their pipe: what the pipes hold when the child
  // ends is logged all the same.
  ASSERT_TRUE(rig.waitLog("\nflood done\n", 20s));
  rig.sup.stop();
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.told(), kStartStop);
  // Every line the child wrote while it lived is logged, whole and in its
  // stream's order.
  const std::regex flood("(out|err) (\\d{6}) x+");
  std::map<std::string, int> last{{"out", -1}, {"err", -1}};
  size_t floodLines = 0;
  for (const auto& line : splitLines(rig.log())) {
    std::smatch m;
    if (std::regex_match(line, m, flood) && line.size() == 59) {
      int n = std::stoi(m[2]);
      EXPECT_GT(n, last[m[1]]) << line;
      last[m[1]] = n;
      ++floodLines;
    } else {
      EXPECT_TRUE(line.rfind("Server listening on ", 0) == 0 || line == "flood done") << line;
    }
  }
  EXPECT_EQ(floodLines, 4000u);
  EXPECT_NE(rig.log().find("\nflood done\n"), std::string::npos);
}

TEST(SupervisorTest, RunningIsToldRightAfterItsLineWithTheLinesOfTheSameReadStillToCome) {
  ScopedEnv env;
  Rig rig(env);
  // The listening line and a thousand more in one write, so one read.
  std::string lines = "Server listening\\n";
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\\n";
  env.set("FIXTURE_LINES", R"([["stdout",")" + lines + R"("]])");
  env.set("FIXTURE_NO_LISTEN_LINE", "1");
  std::string logWhenTold;
  hookStates(rig, [&](const std::string& s) {
    if (s == "running") logWhenTold = rig.log();
  });
  rig.start();
  ASSERT_TRUE(rig.waitTold({"starting", "running"}));
  EXPECT_TRUE(logWhenTold == "Server listening\n") << logWhenTold.substr(0, 100);
  ASSERT_TRUE(rig.waitLog("line 999\n"));
  rig.sup.stop();
  ASSERT_TRUE(rig.finish());
}

TEST(SupervisorTest, TheExitIsProcessedWhileTheRunningOfItsLastLineIsStillBeingTold) {
  ScopedEnv env;
  Rig rig(env);
  // The child ends right after its listening line, while its "running" is
  // still being told; the test lets that go when it has seen enough.
  std::promise<void> letGo;
  std::shared_future<void> letGoSeen = letGo.get_future().share();
  std::atomic<bool> first{true};
  hookStates(rig, [&rig, &first, letGoSeen](const std::string& s) {
    if (s != "running" || !first.exchange(false)) return;
    if (const pid_t pid = rig.childPid(); pid > 0) ::kill(-pid, SIGKILL);
    letGoSeen.wait_for(30s);
  });
  rig.start();
  // Neither the readers nor that callback hold up the exit: the state is
  // final and a new start is taken.
  EXPECT_TRUE(kvtest::waitUntil([&] { return rig.sup.currentState() == "error"; }));
  EXPECT_EQ(rig.told(), (Told{"starting"}));
  env.set("FIXTURE_EXIT", "0");  // the next child ends before it listens
  rig.start();
  EXPECT_TRUE(kvtest::waitUntil([&] { return rig.startAccepted(); }));
  letGo.set_value();
  ASSERT_TRUE(rig.finish());

  // The menu never shows "running" for the gone child, nor its "error"
  // for the new one: the old "running" comes before the new start's
  // "starting", and the old final state, stale by then, is not told.
  EXPECT_EQ(rig.told(), (Told{"starting", "running", "starting", "stopped"}));
  EXPECT_EQ(rig.sup.currentState(), "stopped");
}

TEST(SupervisorTest, ALastPieceWithoutLineFeedIsLoggedAtOnce) {
  ScopedEnv env;
  Rig rig(env);
  // Standard output ends on a piece without line feed; the listening line
  // follows on standard error, and the child is stopped right then.
  env.set("FIXTURE_LINES", R"([["stdout","last words\r"],["stdout",null],["stderr","Server listening\n"]])");
  env.set("FIXTURE_NO_LISTEN_LINE", "1");
  rig.start();
  ASSERT_TRUE(rig.waitTold({"starting", "running"}));
  rig.sup.stop();
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.told(), kStartStop);
  const std::string log = rig.log();
  EXPECT_NE(log.find("last words\n"), std::string::npos) << log;
}

TEST(SupervisorTest, ASupervisorEndedRightAfterItsStartOutlivesItsReaders) {
  // As in the smoke test, the start thread holds the last share of each
  // supervisor and ends it the moment the start returns, while the readers
  // are busy with a flood (the sanitizer build tells a reader that still
  // reaches a supervisor gone). Several at once, so that readers get
  // pushed aside at any point.
  ScopedEnv env;
  kvtest::TempDir dir;
  env.set("KESTRIVALE_TRAY_DATA_DIR", dir / "data");
  env.set("KESTRIVALE_RUNTIME_DIR", kvtest::runtimeDir());
  env.set("FIXTURE_FLOOD", "1000000");
  env.set("FIXTURE_FLOOD_STAY", "1");
  const std::string log = dir / "data/tray.log";
  auto logged = [&] { return fs::exists(log) ? fs::file_size(log) : 0; };
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<supervisor>> sups;
    std::vector<std::thread> starters;
    for (int i = 0; i < 6; ++i) {
      auto sup = std::make_shared<supervisor>();
      starters.emplace_back([sup]() mutable {
        sup->start(0);
        sup.reset();
      });
      sups.push_back(std::move(sup));
    }
    const uintmax_t before = logged();
    EXPECT_TRUE(kvtest::waitUntil([&] { return logged() > before + (6u << 20); }, 20s));
    for (auto& sup : sups) sup->stop();
    for (auto& sup : sups) EXPECT_TRUE(sup->waitForState("stopped", 10s));
    sups.clear();
    for (auto& t : starters) t.join();
  }
}

// Runtime folders that fail the start, each with the error it must give.
struct FailingRuntime {
  const char* name;
  std::function<std::string(const kvtest::TempDir&, ScopedEnv&)> prepare;
};

std::string runtimeWithScript(const kvtest::TempDir& dir) {
  const std::string rt = dir / "rt";
  fs::create_directories(rt + "/dist");
  fs::copy_file(std::string(kvtest::runtimeDir()) + "/dist/server.js", rt + "/dist/server.js");
  return rt;
}

const std::regex kFailureLine(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|[+-]\d\d:\d\d): (.*)\n)");

TEST(SupervisorTest, AFailedStartLogsOneTimedLineAndLeavesError) {
  const FailingRuntime cases[] = {
      {"no executable",
       [](const kvtest::TempDir& dir, ScopedEnv& env) {
         env.set("KESTRIVALE_RUNTIME_DIR", runtimeWithScript(dir));
         return "runtime executable missing: " + dir / "rt/node-runtime";
       }},
      {"dangling executable link",
       [](const kvtest::TempDir& dir, ScopedEnv& env) {
         env.set("KESTRIVALE_RUNTIME_DIR", runtimeWithScript(dir));
         fs::create_symlink(dir / "rt/gone", dir / "rt/node-runtime");
         return "runtime executable missing: " + dir / "rt/node-runtime";
       }},
      {"no script",
       [](const kvtest::TempDir& dir, ScopedEnv& env) {
         fs::create_directories(dir / "rt");
         fs::create_symlink(std::string(kvtest::runtimeDir()) + "/node-runtime", dir / "rt/node-runtime");
         env.set("KESTRIVALE_RUNTIME_DIR", dir / "rt");
         return "server missing: " + dir / "rt/dist/server.js";
       }},
      {"executable is a folder",
       [](const kvtest::TempDir& dir, ScopedEnv& env) {
         env.set("KESTRIVALE_RUNTIME_DIR", runtimeWithScript(dir));
         fs::create_directories(dir / "rt/node-runtime");
         return "spawn " + dir / "rt/node-runtime" + ": Permission denied";
       }},
      {"no runtime folder",
       [](const kvtest::TempDir&, ScopedEnv& env) {
         env.unset("KESTRIVALE_RUNTIME_DIR");
         return std::string("Kestrivale runtime not found; set KESTRIVALE_RUNTIME_DIR");
       }},
  };
  const std::string cwd = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    Rig rig(env);
    const std::string data = rig.dir / "a/b/data";  // missing parents too
    env.set("KESTRIVALE_TRAY_DATA_DIR", data);
    const std::string text = c.prepare(rig.dir, env);
    fs::current_path(rig.dir.path());  // no runtime folder below here
    const int fdsBefore = openDescriptors();

    rig.start();
    ASSERT_TRUE(rig.finish());
    fs::current_path(cwd);
    EXPECT_EQ(rig.told(), (Told{"starting", "error"}));
    EXPECT_EQ(rig.sup.currentState(), "error");
    {
      std::lock_guard lk(rig.sup.mu);
      EXPECT_FALSE(rig.sup.cmd.has_value());
      EXPECT_FALSE(rig.sup.logFile.has_value());
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);

    const std::string log = kvtest::readText(data + "/tray.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, kFailureLine)) << log;
    EXPECT_EQ(m[8], text);
    EXPECT_EQ(kvtest::fileMode(data), 0700u);
    EXPECT_EQ(kvtest::fileMode(data + "/tray.log"), 0600u);

    // Nothing is held: stop does nothing, a new start is taken and its
    // failure adds its own line.
    rig.sup.stop();
    fs::current_path(rig.dir.path());
    rig.start();
    ASSERT_TRUE(rig.finish());
    fs::current_path(cwd);
    EXPECT_EQ(rig.told(), (Told{"starting", "error", "starting", "error"}));
    EXPECT_EQ(countOf(kvtest::readText(data + "/tray.log"), ": " + text + "\n"), 2u);
  }
}

TEST(SupervisorTest, FailureLineTimeIsLocalWithItsOffset) {
  struct Case {
    const char* tz;
    const char* suffix;
    long offsetSeconds;
  };
  const Case cases[] = {
      {"UTC0", "Z", 0}, {"<+0545>-5:45", "+05:45", 5 * 3600 + 45 * 60}, {"<-0130>1:30", "-01:30", -90 * 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv env;
    Rig rig(env);
    env.set("TZ", c.tz);
    ::tzset();
    env.set("KESTRIVALE_RUNTIME_DIR", rig.dir / "missing");
    const time_t before = ::time(nullptr);
    rig.start();
    ASSERT_TRUE(rig.finish());
    const time_t after = ::time(nullptr);

    const std::string log = rig.log();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, kFailureLine)) << log;
    EXPECT_EQ(m[7], c.suffix);
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const time_t at = ::timegm(&tm) - c.offsetSeconds;
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_EQ(m[8], "runtime executable missing: " + rig.dir / "missing/node-runtime");
  }
  ::tzset();  // TZ is back as it was
}

TEST(SupervisorTest, AnUnwritableDataFolderDropsTheOutputButTheChildRuns) {
  ScopedEnv env;
  Rig rig(env);
  kvtest::writeText(rig.dir / "file", "");
  env.set("KESTRIVALE_TRAY_DATA_DIR", rig.dir / "file/data");
  env.set("FIXTURE_LONG_LINE", "300000");  // more than a pipe holds: it must be read
  rig.start();
  ASSERT_TRUE(rig.waitTold({"starting", "running"}));
  rig.sup.stop();
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.told(), kStartStop);

  // A failed start has nowhere to log either, and still ends in "error".
  env.set("KESTRIVALE_RUNTIME_DIR", rig.dir / "missing");
  rig.start();
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.told().back(), "error");
  EXPECT_FALSE(kvtest::exists(rig.dir / "file/data"));
}

TEST(SupervisorTest, AGrandchildHoldingTheOutputDoesNotDelayTheEnd) {
  // One that sleeps, and one that fills the pipes and writes on without end
  // while the child ends at once: what the pipes hold then is logged (the
  // grandchild's id among it) without waiting for more.
  struct Case {
    const char* grandchild;
    const char* exitName;
    Told told;
  };
  const Case cases[] = {
      {"1", "FIXTURE_EXIT_AFTER_LISTEN", {"starting", "running", "stopped"}},
      {"writer", "FIXTURE_EXIT", {"starting", "stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grandchild);
    ScopedEnv env;
    Rig rig(env);
    env.set("FIXTURE_GRANDCHILD", c.grandchild);
    env.set(c.exitName, "0");
    rig.start();
    pid_t grandchild = 0;
    ASSERT_TRUE(kvtest::waitUntil([&] {
      const std::string log = rig.log();
      for (size_t at = log.find("grandchild "); at != std::string::npos; at = log.find("grandchild ", at + 1))
        if (std::isdigit(static_cast<unsigned char>(log[at + 11]))) grandchild = std::atoi(log.c_str() + at + 11);
      return grandchild > 0;
    }));
    struct KillAtEnd {
      pid_t pid;
      ~KillAtEnd() { ::kill(pid, SIGKILL); }
    } killAtEnd{grandchild};

    ASSERT_TRUE(rig.finish(5s));
    EXPECT_EQ(rig.told(), c.told);
    if (c.told.size() == 3) {
      EXPECT_TRUE(kvtest::processAlive(grandchild));
    }

    // The next start is not held up by the old pipes either.
    env.unset("FIXTURE_GRANDCHILD");
    env.unset(c.exitName);
    rig.start();
    Told told = c.told;
    told.insert(told.end(), {"starting", "running"});
    EXPECT_TRUE(rig.waitTold(told));
    rig.sup.stop();
    EXPECT_TRUE(rig.finish());
    told.insert(told.end(), {"stopping", "stopped"});
    EXPECT_EQ(rig.told(), told);
  }
}

TEST(SupervisorTest, MakesTheTokenWhenEmptyAndKeepsItForTheNextStart) {
  ScopedEnv env;
  Rig rig(env);
  ASSERT_TRUE(rig.sup.token.empty());
  std::string first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ::unlink(rig.recordPath().c_str());
    rig.start();
    auto rec = waitRecord(rig);
    ASSERT_TRUE(rec.has_value());
    ASSERT_TRUE(rig.sup.waitForState("running", 10s));
    const std::string token = rig.sup.token;
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    if (round == 0) first = token;
    EXPECT_EQ(token, first);
    EXPECT_EQ(std::count(rec->env.begin(), rec->env.end(), "KESTRIVALE_DESKTOP_TOKEN=" + token), 1);
    rig.sup.stop();
    ASSERT_TRUE(rig.finish());
  }
}

TEST(SupervisorTest, AFreshRecordStopsNothingWaitsAndSetsState) {
  ScopedEnv env;
  Rig rig(env);
  rig.sup.stop();  // no child: no state, no callback
  auto timed = [](auto&& f) {
    auto t = std::chrono::steady_clock::now();
    bool r = f();
    return std::make_pair(r, std::chrono::steady_clock::now() - t);
  };
  auto [matches, matchTook] = timed([&] { return rig.sup.waitForState("stopped", 10s); });
  EXPECT_TRUE(matches);
  EXPECT_LT(matchTook, 1s);
  // A time-out of 0 looks once, without a polling sleep first.
  auto [once, onceTook] = timed([&] { return rig.sup.waitForState("running", 0ms, 3s); });
  EXPECT_FALSE(once);
  EXPECT_LT(onceTook, 1s);
  EXPECT_TRUE(rig.sup.waitForState("stopped", 0ms));
  EXPECT_TRUE(rig.sup.waitForState("stopped", -5ms));
  EXPECT_FALSE(rig.sup.waitForState("Stopped", 0ms));
  auto [late, lateTook] = timed([&] { return rig.sup.waitForState("running", 60ms, 5ms); });
  EXPECT_FALSE(late);
  EXPECT_GE(lateTook, 60ms);
  EXPECT_LT(lateTook, 2s);

  // Every setState tells the callback, a repeated state too; a waiter sees
  // a change made on another thread.
  rig.sup.setState("stopped");
  std::thread other([&] { rig.sup.setState("running"); });
  EXPECT_TRUE(rig.sup.waitForState("running", 5s));
  other.join();
  EXPECT_EQ(rig.told(), (Told{"stopped", "running"}));
}

}  // namespace
}  // namespace kestrivale
