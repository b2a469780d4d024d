// The tray through the real binary: one instance per data directory, the
// start-up with and without the automatic server start, the menu as a
// person sees and clicks it (through the headless status bar's test
// socket), Quit, and the two ways start-up fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "support/status_bar_client.h"
#include "support/test_support.h"
#include "updater/updater_fixture.h"

using namespace kvtest;

namespace {

// One tray under test, in its own folder.
struct Tray {
  Tray() {
    env.set("KESTRIVALE_STATUSBAR_SOCKET", socket);
    env.set("KESTRIVALE_TRAY_READY_FILE", ready);
  }
  void start(const std::string& cwd = "") {
    proc = std::make_unique<Process>(std::vector<std::string>{trayBin()}, env, cwd);
  }
  // The icon is shown and the ready marker written.
  bool waitReady() {
    return waitUntil([&] { return !readText(ready).empty() || (proc && proc->wait(0ms)); }, 20s) &&
           !readText(ready).empty();
  }
  std::string data(const std::string& rel) const { return dir / ("data/" + rel); }
  // The fake desktop commands' records of one command, each the list of
  // its arguments.
  std::vector<std::vector<std::string>> desktopCalls(const std::string& command) const {
    std::vector<std::vector<std::string>> calls;
    const std::string log = readText(dir / "desktop.log");
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      if (nl == std::string::npos) break;
      std::istringstream head(log.substr(at, nl - at));
      std::string name;
      size_t count = 0;
      head >> name >> count;
      at = nl + 1;
      std::vector<std::string> args;
      for (size_t i = 0; i < count; ++i) {
        size_t colon = log.find(':', at);
        size_t len = std::stoul(log.substr(at, colon - at));
        args.push_back(log.substr(colon + 1, len));
        at = colon + 1 + len + 1;
      }
      if (name == command) calls.push_back(args);
    }
    return calls;
  }
  std::string click(size_t row) { return bar.click(row); }
  // Chooses "Quit" (row 11) and waits for the end; the tray says nothing
  // on its standard error on the way (a sanitizer would).
  bool quit() {
    if (bar.click(10) != "clicked\n" || !proc->wait(20s)) return false;
    proc->waitDrained(5s);
    EXPECT_EQ(proc->err(), "");
    return true;
  }

  TempDir dir;
  Env env = Env::forTest(dir);
  std::string socket = dir / "statusbar.sock";
  std::string ready = dir / "ready";
  std::unique_ptr<Process> proc;
  StatusBar bar{socket};
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string recordedValue(const std::string& record, const std::string& key) {
  // "key <len>:<bytes>" or "key <n>" lines of the fixture's record.
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) != 0) continue;
    std::string rest = line.substr(key.size() + 1);
    size_t colon = rest.find(':');
    return colon == std::string::npos ? rest : rest.substr(colon + 1);
  }
  return "";
}

std::string childEnv(const std::string& record, const std::string& name) {
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("env ", 0) != 0) continue;
    std::string entry = line.substr(line.find(':') + 1);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return "<unset>";
}

}  // namespace

TEST(Tray, ASecondTrayIsRefusedWhileTheFirstRunsOn) {
  Tray first;
  first.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1");
  first.start();
  ASSERT_TRUE(first.waitReady()) << first.proc->err();

  // Refused, the second tray reads nothing else: not even the TLS
  // library's configuration, here a pipe that nobody writes, whose opening
  // would block.
  const std::string tlsConfig = first.dir / "openssl.cnf";
  ASSERT_EQ(::mkfifo(tlsConfig.c_str(), 0600), 0);
  Env second = first.env;
  second.set("KESTRIVALE_STATUSBAR_SOCKET", first.dir / "second.sock");
  second.set("KESTRIVALE_TRAY_READY_FILE", first.dir / "second-ready");
  second.set("OPENSSL_CONF", tlsConfig);
  RunResult r = run({trayBin()}, second, 20s);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Kestrivale tray is already running\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(first.dir / "second.sock"));
  EXPECT_FALSE(exists(first.dir / "second-ready"));

  // The first one is untouched.
  EXPECT_EQ(readText(first.data("tray.lock")), std::to_string(first.proc->pid()));
  EXPECT_EQ(first.bar.menu().tooltip, "Kestrivale stopped");
  ASSERT_TRUE(first.quit());
  EXPECT_EQ(first.proc->exitCode(), 0);
}

TEST(Tray, WithoutTheAutomaticStartTheServerWaitsForOpenKestrivale) {
  Tray t;
  const int port = freeLoopbackPort();
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1").set("KESTRIVALE_PORT", std::to_string(port));
  const int64_t before = nowMs();
  t.start();
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  const int64_t marker = std::stoll(readText(t.ready));
  EXPECT_GE(marker, before);
  EXPECT_LE(marker, nowMs());

  MenuView v = t.bar.menu();
  EXPECT_EQ(v.tooltip, "Kestrivale stopped");
  const std::vector<std::pair<std::string, std::string>> rows{
      {"item", "Open Kestrivale"},
      {"separator", ""},
      {"item", "Kestrivale stopped"},
      {"item", std::string("Version ") + kestrivale::build::appVersion},
      {"separator", ""},
      {"check", "Launch Kestrivale at login"},
      {"check", "Open Kestrivale in Browser at Launch"},
      {"separator", ""},
      {"item", ""},  // the updater's label, checked below
      {"separator", ""},
      {"item", "Quit"},
  };
  ASSERT_EQ(v.rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(v.rows[i].kind, rows[i].first) << i;
    if (i != 8) {
      EXPECT_EQ(v.rows[i].label, rows[i].second) << i;
    }
  }
  EXPECT_TRUE(v.rows[0].enabled);
  EXPECT_FALSE(v.rows[2].enabled);
  EXPECT_FALSE(v.rows[3].enabled);
  EXPECT_EQ(t.click(2), "ignored\n");
  EXPECT_EQ(t.click(3), "ignored\n");
  // A first run switched launch at login on; opening the browser is on by default.
  EXPECT_TRUE(v.rows[5].checked);
  EXPECT_TRUE(exists(t.dir / "home/Library/LaunchAgents/com.kestrivale.desktop.plist"));
  EXPECT_TRUE(v.rows[6].checked);

  // The update row follows the updater; the feed refuses, so it settles on
  // the failure, enabled.
  EXPECT_TRUE(waitUntil(
      [&] {
        Row r = t.bar.menu().rows.at(8);
        return r.label == "Update check failed" && r.enabled;
      },
      20s))
      << t.bar.menu().rows.at(8).label;

  // A double click opens the menu and runs nothing.
  EXPECT_EQ(t.bar.menu("doubleclick").tooltip, "Kestrivale stopped");
  EXPECT_FALSE(exists(t.data("tray.log")));

  ASSERT_EQ(t.click(0), "clicked\n");
  const std::string running = "Kestrivale running on port " + std::to_string(port);
  EXPECT_TRUE(waitUntil(
      [&] {
        MenuView m = t.bar.menu();
        return m.tooltip == running && m.rows.at(2).label == running;
      },
      20s))
      << t.bar.menu().tooltip;
  // Opened twice: once for the first "running" with the switch on, once by
  // the click; the double click added nothing.
  const std::vector<std::string> url{"http://127.0.0.1:" + std::to_string(port)};
  EXPECT_TRUE(waitUntil([&] { return t.desktopCalls("open").size() >= 2; }, 20s));
  ASSERT_TRUE(t.quit());
  EXPECT_EQ(t.proc->exitCode(), 0);
  EXPECT_EQ(t.desktopCalls("open"), (std::vector<std::vector<std::string>>{url, url}));
  // The exit path leaves the ready marker in place.
  EXPECT_EQ(readText(t.ready), std::to_string(marker));
}

TEST(Tray, TheAutomaticStartRunsTheServerOpensTheBrowserOnceAndQuitStopsIt) {
  Tray t;
  const int port = freeLoopbackPort();
  t.env.set("KESTRIVALE_PORT", std::to_string(port))
      .set("KV_RECORD_FILE", t.dir / "record")
      .set("FIXTURE_SIGNAL_RECORD", t.dir / "signals");
  t.start();
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  const std::string running = "Kestrivale running on port " + std::to_string(port);
  ASSERT_TRUE(waitUntil(
      [&] {
        MenuView m = t.bar.menu();
        return m.tooltip == running && m.rows.size() == 11 && m.rows[2].label == running;
      },
      20s))
      << t.bar.menu().tooltip << t.proc->err();
  ASSERT_TRUE(waitUntil([&] { return !t.desktopCalls("open").empty(); }, 20s));

  const std::string record = readText(t.dir / "record");
  const pid_t child = std::stoi(recordedValue(record, "pid"));
  ASSERT_TRUE(processAlive(child));
  // Start-up handed the child the control service's address and the token.
  EXPECT_TRUE(
      std::regex_match(childEnv(record, "KESTRIVALE_DESKTOP_CONTROL_URL"), std::regex(R"(http://127\.0\.0\.1:\d+)")));
  EXPECT_TRUE(std::regex_match(childEnv(record, "KESTRIVALE_DESKTOP_TOKEN"), std::regex("[A-Za-z0-9_-]{43}")));
  const std::string settings = readText(t.data("desktop-config.json"));

  ASSERT_TRUE(t.quit());
  EXPECT_EQ(t.proc->exitCode(), 0);
  EXPECT_FALSE(exists(t.data("tray.lock")));
  // SIGTERM went to the child, which ends on it. (It would also end once
  // the tray had gone; only its own record shows the signal.)
  EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, 20s));
  EXPECT_EQ(readText(t.dir / "signals"), "SIGTERM\n");
  EXPECT_EQ(t.desktopCalls("open"),
            (std::vector<std::vector<std::string>>{{"http://127.0.0.1:" + std::to_string(port)}}));
  EXPECT_EQ(readText(t.data("desktop-config.json")), settings);  // Quit saves nothing
}

TEST(Tray, OnlyExactlyOneSuppressesTheAutomaticStart) {
  for (const std::string value : {"0", "true", "1 ", ""}) {
    Tray t;
    const int port = freeLoopbackPort();
    t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", value).set("KESTRIVALE_PORT", std::to_string(port));
    t.start();
    ASSERT_TRUE(t.waitReady()) << t.proc->err();
    const std::string running = "Kestrivale running on port " + std::to_string(port);
    EXPECT_TRUE(waitUntil([&] { return t.bar.menu().tooltip == running; }, 20s)) << "'" << value << "'";
    ASSERT_TRUE(t.quit());
  }
}

TEST(Tray, ARuntimeThatCannotBeFoundEndsWithTheAlertAndStatusOne) {
  Tray t;
  t.env.unset("KESTRIVALE_RUNTIME_DIR");
  t.start(t.dir.path());  // nothing beside the working folder or the executable
  ASSERT_TRUE(t.proc->wait(30s));
  EXPECT_EQ(t.proc->exitCode(), 1);
  const std::string error = "Kestrivale runtime not found; set KESTRIVALE_RUNTIME_DIR";
  EXPECT_EQ(t.desktopCalls("osascript"),
            (std::vector<std::vector<std::string>>{
                {"-e", "display alert \"Kestrivale could not start\" message \"" + error + "\" as critical"}}));
  EXPECT_NE(readText(t.data("tray.log")).find(": " + error + "\n"), std::string::npos);
  // No exit path: the lock file stays, and the next launch takes it.
  EXPECT_TRUE(exists(t.data("tray.lock")));

  Tray next;
  next.env = t.env;
  next.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1");
  next.env.set("KESTRIVALE_STATUSBAR_SOCKET", next.socket).set("KESTRIVALE_TRAY_READY_FILE", next.ready);
  next.start(t.dir.path());
  ASSERT_TRUE(next.waitReady()) << next.proc->err();
  EXPECT_EQ(readText(t.data("tray.lock")), std::to_string(next.proc->pid()));
  ASSERT_TRUE(next.quit());
}

TEST(Tray, AStartChosenWhileAFailedStartsAlertIsUpFailsWithAnAlertOfItsOwn) {
  Tray t;
  t.env.set("KESTRIVALE_RUNTIME_DIR", t.dir / "missing");
  const std::string dismiss = t.dir / "dismiss";
  t.env.set("FAKE_OSASCRIPT", "hold:" + dismiss);
  struct DismissAtEnd {
    std::string path;
    ~DismissAtEnd() { writeText(path, ""); }
  } dismissAtEnd{dismiss};
  t.start();
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  // The launch's start failed and its alert is up: "Open Kestrivale" starts
  // again, and that start fails too, with its own line and alert.
  ASSERT_TRUE(waitUntil([&] { return t.desktopCalls("osascript").size() == 1; }, 20s)) << t.proc->err();
  ASSERT_EQ(t.click(0), "clicked\n");
  const std::string error = "runtime executable missing: " + t.dir / "missing/node-runtime";
  const std::vector<std::string> alert = {
      "-e", "display alert \"Kestrivale could not start\" message \"" + error + "\" as critical"};
  EXPECT_TRUE(waitUntil([&] { return t.desktopCalls("osascript").size() == 2; }, 20s));
  EXPECT_EQ(t.desktopCalls("osascript"), (std::vector<std::vector<std::string>>{alert, alert}));
  const std::string log = readText(t.data("tray.log"));
  size_t lines = 0;
  for (size_t at = log.find(": " + error + "\n"); at != std::string::npos; at = log.find(": " + error + "\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  // Dismissed, the alerts end the tray with status 1.
  writeText(dismiss, "");
  ASSERT_TRUE(t.proc->wait(20s));
  EXPECT_EQ(t.proc->exitCode(), 1);
}

TEST(Tray, ABrokenRandomSourceShowsTheAlertAndEndsWithoutIconOrServer) {
  Tray t;
  t.env.set("LD_PRELOAD", KV_FAILING_GETRANDOM);
  // The sanitizer runtimes want to come first; the shim only replaces getrandom.
  t.env.set("ASAN_OPTIONS", "verify_asan_link_order=0");
  t.start();
  ASSERT_TRUE(t.proc->wait(30s));
  EXPECT_EQ(t.proc->exitCode(), 0);
  EXPECT_EQ(t.desktopCalls("osascript"),
            (std::vector<std::vector<std::string>>{
                {"-e", "display alert \"Kestrivale\" message \"Could not initialize desktop security\" as critical"}}));
  EXPECT_FALSE(exists(t.data("tray.lock")));
  EXPECT_FALSE(exists(t.data("tray.log")));  // no server start
  EXPECT_FALSE(exists(t.socket));            // no icon
  EXPECT_FALSE(exists(t.ready));
  // What the first run wrote before stays.
  EXPECT_TRUE(exists(t.data("desktop-config.json")));
}

TEST(Tray, TheTwoSwitchesWriteTheLaunchAgentAndTheSettingsFile) {
  Tray t;
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1").set("KESTRIVALE_PORT", "4999");
  t.start();
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  const std::string agent = t.dir / "home/Library/LaunchAgents/com.kestrivale.desktop.plist";
  const std::string settingsFile = t.data("desktop-config.json");
  auto settings = [&] { return readText(settingsFile); };
  ASSERT_TRUE(exists(agent));
  EXPECT_NE(settings().find("\"launchAtLogin\": true"), std::string::npos);

  ASSERT_EQ(t.click(5), "clicked\n");
  EXPECT_FALSE(exists(agent));
  EXPECT_NE(settings().find("\"launchAtLogin\": false"), std::string::npos) << settings();
  EXPECT_FALSE(t.bar.menu().rows.at(5).checked);

  ASSERT_EQ(t.click(5), "clicked\n");
  EXPECT_TRUE(exists(agent));
  EXPECT_NE(readText(agent).find(std::string("<string>") + trayBin() + "</string>"), std::string::npos);
  EXPECT_NE(settings().find("\"launchAtLogin\": true"), std::string::npos) << settings();
  EXPECT_TRUE(t.bar.menu().rows.at(5).checked);

  ASSERT_EQ(t.click(6), "clicked\n");
  EXPECT_NE(settings().find("\"openBrowserAtLaunch\": false"), std::string::npos) << settings();
  EXPECT_NE(settings().find("\"port\": 4999"), std::string::npos) << settings();
  EXPECT_FALSE(t.bar.menu().rows.at(6).checked);
  EXPECT_EQ(fileMode(settingsFile), 0600u);
  ASSERT_TRUE(t.quit());
}

TEST(Tray, TheUpdateRowCannotBeChosenWhileACheckRuns) {
  // A feed that takes the connection and never answers keeps the first
  // check running.
  int feedPort = 0;
  int feed = listenLoopback(&feedPort, SOCK_CLOEXEC);
  ASSERT_GE(feed, 0);

  Tray t;
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1")
      .set("KESTRIVALE_UPDATE_FEED_URL", "http://127.0.0.1:" + std::to_string(feedPort) + "/manifest.json");
  t.start();
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  EXPECT_TRUE(waitUntil(
      [&] {
        Row r = t.bar.menu().rows.at(8);
        return r.label == "Checking for Updates..." && !r.enabled;
      },
      20s));
  EXPECT_EQ(t.click(8), "ignored\n");
  ASSERT_TRUE(t.quit());
  EXPECT_EQ(t.proc->exitCode(), 0);
  ::close(feed);
}

TEST(Tray, AServerChildEndsOnceItsTrayWasKilledAndTheNextTrayGetsThePort) {
  const int port = freeLoopbackPort();
  const std::string running = "Kestrivale running on port " + std::to_string(port);
  Tray killed;
  killed.env.set("KESTRIVALE_PORT", std::to_string(port))
      .set("KV_RECORD_FILE", killed.dir / "record")
      .set("FIXTURE_SIGNAL_RECORD", killed.dir / "signals");
  killed.start();
  ASSERT_TRUE(killed.waitReady()) << killed.proc->err();
  ASSERT_TRUE(waitUntil([&] { return killed.bar.menu().tooltip == running; }, 20s)) << killed.proc->err();
  const pid_t child = std::stoi(recordedValue(readText(killed.dir / "record"), "pid"));
  ASSERT_TRUE(processAlive(child));

  // No exit path runs and nothing is sent to the child. The tray is not
  // reaped yet: its process id still exists, as a zombie.
  killed.proc->kill(SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, 10s));
  EXPECT_FALSE(exists(killed.dir / "signals"));
  EXPECT_TRUE(exists("/proc/" + std::to_string(killed.proc->pid())));
  ASSERT_TRUE(killed.proc->wait(10s));

  Tray next;
  next.env.set("KESTRIVALE_PORT", std::to_string(port));
  next.start();
  ASSERT_TRUE(next.waitReady()) << next.proc->err();
  EXPECT_TRUE(waitUntil([&] { return next.bar.menu().tooltip == running; }, 20s)) << next.bar.menu().tooltip;
  ASSERT_TRUE(next.quit());
  EXPECT_EQ(next.proc->exitCode(), 0);
}

TEST(Tray, WorkWhoseThreadCannotStartIsDroppedAndQuitStillEndsCleanly) {
  Tray t;
  const std::string refuse = t.dir / "refuse-threads";
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1")
      .set("LD_PRELOAD", KV_FAILING_THREADS)
      // The sanitizer runtimes want to come first; the shim only wraps pthread_create.
      .set("ASAN_OPTIONS", "verify_asan_link_order=0")
      .set("KV_FAIL_THREADS_FILE", refuse);
  t.start();
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  // The first check has ended; this connection's thread to the status bar
  // exists before the threads run out.
  ASSERT_TRUE(waitUntil([&] { return t.bar.menu().rows.at(8).label == "Update check failed"; }, 20s));

  writeText(refuse, "");
  // "Open Kestrivale", then "Check for Updates": each action's thread is
  // refused, and nothing follows.
  for (size_t row : {0u, 8u}) {
    SCOPED_TRACE(row);
    auto refusals = [&] {
      const std::string text = readText(refuse);
      return std::count(text.begin(), text.end(), '\n');
    };
    const auto before = refusals();
    ASSERT_EQ(t.click(row), "clicked\n");
    EXPECT_GT(refusals(), before);
    MenuView m = t.bar.menu();
    EXPECT_EQ(m.tooltip, "Kestrivale stopped");
    EXPECT_EQ(m.rows.at(8).label, "Update check failed");
  }
  EXPECT_FALSE(exists(t.data("tray.log")));  // no server start

  ASSERT_TRUE(t.quit());
  EXPECT_EQ(t.proc->exitCode(), 0);
  EXPECT_FALSE(exists(t.data("tray.lock")));
}

namespace {

// One request on a connection of its own to the tray's control service:
// the whole answer as sent, or "" when none came within the bound.
std::string controlRequest(int port, const std::string& raw, std::chrono::milliseconds bound = 20s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 50) < 0) break;
      if (p.revents == 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The port a process listens on at 127.0.0.1, found through /proc: its
// socket descriptors matched against the system's table of TCP sockets.
int loopbackListenPort(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::istringstream table(readText("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.rfind("0100007F:", 0) == 0 &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
      return std::stoi(local.substr(9), nullptr, 16);
  }
  return 0;
}

}  // namespace

TEST(Tray, WhenTheControlServiceCannotListenTheChildGetsAnEmptyURLAndQuitStillEnds) {
  Tray t;
  const int port = freeLoopbackPort();
  t.env.set("KESTRIVALE_PORT", std::to_string(port)).set("KV_RECORD_FILE", t.dir / "record");
  t.env.set("LD_PRELOAD", KV_FAILING_BIND);
  // The sanitizer runtimes want to come first; the shim only replaces bind.
  t.env.set("ASAN_OPTIONS", "verify_asan_link_order=0");
  t.start();
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  // The child, which inherited the shim, still listens on its own port.
  const std::string running = "Kestrivale running on port " + std::to_string(port);
  ASSERT_TRUE(waitUntil([&] { return t.bar.menu().tooltip == running; }, 20s)) << t.bar.menu().tooltip;
  EXPECT_EQ(loopbackListenPort(t.proc->pid()), 0);
  const std::string record = readText(t.dir / "record");
  EXPECT_EQ(childEnv(record, "KESTRIVALE_DESKTOP_CONTROL_URL"), "");
  EXPECT_TRUE(std::regex_match(childEnv(record, "KESTRIVALE_DESKTOP_TOKEN"), std::regex("[A-Za-z0-9_-]{43}")));
  ASSERT_TRUE(t.quit());
  EXPECT_EQ(t.proc->exitCode(), 0);
  EXPECT_FALSE(exists(t.data("tray.lock")));
}

TEST(Tray, AnUpdateInstallsFromTheMenuRowOrAControlRequestAndTheTrayEnds) {
  // The image and its signed manifest on a loopback feed.
  TempDir feedDir;
  const std::string image = "a disk image of Kestrivale 2.0.0";
  writeText(feedDir / "Kestrivale.dmg", image);
  FeedServer feed(feedDir.path());
  writeText(feedDir / "manifest.json", manifestJson(manifestFor(feed, "2.0.0", "/Kestrivale.dmg", image)));

  for (const bool fromMenu : {true, false}) {
    SCOPED_TRACE(fromMenu ? "menu row" : "control request");
    Tray t;
    const int port = freeLoopbackPort();
    t.env.set("KESTRIVALE_PORT", std::to_string(port)).set("KV_RECORD_FILE", t.dir / "record");
    t.env.set("KESTRIVALE_UPDATE_FEED_URL", feed.url("/manifest.json")).set("FIXTURE_SIGNAL_RECORD", t.dir / "signals");
    t.start();
    ASSERT_TRUE(t.waitReady()) << t.proc->err();
    const std::string running = "Kestrivale running on port " + std::to_string(port);
    ASSERT_TRUE(waitUntil(
        [&] {
          MenuView m = t.bar.menu();
          return m.tooltip == running && m.rows.size() == 11 && m.rows[8].label == "Install Kestrivale 2.0.0" &&
                 m.rows[8].enabled;
        },
        30s))
        << t.bar.menu().rows.at(8).label;
    const std::string record = readText(t.dir / "record");
    const pid_t child = std::stoi(recordedValue(record, "pid"));
    const std::string downloaded = t.data("updates/Kestrivale-2.0.0.dmg");
    EXPECT_EQ(readText(downloaded), image);

    if (fromMenu) {
      ASSERT_EQ(t.click(8), "clicked\n");
    } else {
      const std::string url = childEnv(record, "KESTRIVALE_DESKTOP_CONTROL_URL");
      ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
      const std::string answer =
          controlRequest(std::stoi(url.substr(17)),
                         "POST /install HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrivale-desktop-token: " +
                             childEnv(record, "KESTRIVALE_DESKTOP_TOKEN") + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 202 Accepted") << answer;
      const std::string body = std::string("{\"state\":\"ready\",\"currentVersion\":\"") +
                               kestrivale::build::appVersion + "\",\"availableVersion\":\"2.0.0\",\"message\":null}\n";
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer;
    }
    // The server is stopped, the image opened, and the tray goes through
    // its exit path.
    ASSERT_TRUE(t.proc->wait(30s));
    EXPECT_EQ(t.proc->exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, 20s));
    EXPECT_FALSE(exists(t.data("tray.lock")));
    // The open command runs on after the tray. The child would also end
    // once the tray had gone; only its own record shows that SIGTERM
    // stopped it, and read just after the open shows up, that this came
    // first.
    std::string signalsAtOpen;
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto opened = t.desktopCalls("open");
          signalsAtOpen = readText(t.dir / "signals");
          return !opened.empty() && opened.back() == std::vector<std::string>{downloaded};
        },
        20s));
    EXPECT_EQ(signalsAtOpen, "SIGTERM\n");
    t.proc->waitDrained(5s);
    EXPECT_EQ(t.proc->err(), "");
  }
}

TEST(Tray, IdleConnectionsBeyondTheCapLeaveOpenKestrivaleItsDescriptors) {
  Tray t;
  const int port = freeLoopbackPort();
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1").set("KESTRIVALE_PORT", std::to_string(port));
  // A low open-file limit for the tray (and its child), set by the shell
  // that then becomes the tray.
  t.proc = std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\"", trayBin()}, t.env);
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  const int control = loopbackListenPort(t.proc->pid());
  ASSERT_NE(control, 0);
  ASSERT_EQ(t.bar.menu().tooltip, "Kestrivale stopped");  // the status bar's connection, made while there is room

  // More kept-alive connections than the limit has descriptors, each
  // answered once (without the token) and then left idle.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
    const std::string raw = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, 2000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
  }

  ASSERT_EQ(t.click(0), "clicked\n");
  const std::string running = "Kestrivale running on port " + std::to_string(port);
  EXPECT_TRUE(waitUntil([&] { return t.bar.menu().tooltip == running; }, 30s)) << t.bar.menu().tooltip << t.proc->err();
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(t.quit());
  EXPECT_EQ(t.proc->exitCode(), 0);
}

namespace {

// The inodes of the sockets in /proc/net/<table> whose line passes keep.
std::vector<std::string> socketInodes(const std::string& table, size_t inodeField,
                                      const std::function<bool(const std::vector<std::string>&)>& keep) {
  std::vector<std::string> inodes;
  std::istringstream lines(readText("/proc/net/" + table));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() > inodeField && keep(fields)) inodes.push_back(fields[inodeField]);
  }
  return inodes;
}

}  // namespace

TEST(Tray, EveryDescriptorIsCloseOnExecWhileAFeedRequestIsInFlight) {
  // A feed that takes the request and holds the answer.
  int feedPort = 0;
  const int feed = listenLoopback(&feedPort, SOCK_CLOEXEC);
  ASSERT_GE(feed, 0);

  Tray t;
  const int port = freeLoopbackPort();
  t.env.set("KESTRIVALE_PORT", std::to_string(port))
      .set("KESTRIVALE_UPDATE_FEED_URL", "http://127.0.0.1:" + std::to_string(feedPort) + "/manifest.json");
  t.start();
  ASSERT_TRUE(t.waitReady()) << t.proc->err();
  // The server child runs too, with its pipes and log.
  const std::string running = "Kestrivale running on port " + std::to_string(port);
  ASSERT_TRUE(waitUntil([&] { return t.bar.menu().tooltip == running; }, 20s)) << t.bar.menu().tooltip;

  pollfd p{feed, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  const int conn = ::accept4(feed, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  std::string request;
  char buf[4096];
  ASSERT_TRUE(waitUntil(
      [&] {
        pollfd q{conn, POLLIN, 0};
        if (::poll(&q, 1, 50) == 1) {
          const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n > 0) request.append(buf, static_cast<size_t>(n));
        }
        return request.find("\r\n\r\n") != std::string::npos;
      },
      20s))
      << request;

  // The connection to the feed, found by its peer's port.
  char peer[16];
  std::snprintf(peer, sizeof peer, "0100007F:%04X", feedPort);
  const auto toFeed = socketInodes("tcp", 9, [&](const auto& f) { return f[2] == peer; });
  // Socket pairs (Unix sockets without a path): libcurl's own, for its
  // wake-up and its name lookup, which no option makes close-on-exec.
  const auto pairs = socketInodes("unix", 6, [](const auto& f) { return f.size() == 7; });

  const std::string proc = "/proc/" + std::to_string(t.proc->pid());
  bool sawFeed = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fdinfo", ec)) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;  // the standard streams
    const std::string info = readText(e.path());
    const size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    std::string target = std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec).string();
    // Inherited from this test, which got it from whatever ran the test.
    const int ours = ::fcntl(fd, F_GETFD);
    if (ours >= 0 && !(ours & FD_CLOEXEC) &&
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() == target)
      continue;
    const std::string inode = target.rfind("socket:[", 0) == 0 ? target.substr(8, target.size() - 9) : "";
    const bool isFeed = !inode.empty() && std::find(toFeed.begin(), toFeed.end(), inode) != toFeed.end();
    sawFeed |= isFeed;
    if (flags & 02000000) continue;
    EXPECT_TRUE(!isFeed && !inode.empty() && std::find(pairs.begin(), pairs.end(), inode) != pairs.end())
        << "descriptor " << fd << " " << target << " flags " << std::oct << flags;
  }
  EXPECT_TRUE(sawFeed);

  ::close(conn);
  ::close(feed);
  ASSERT_TRUE(t.quit());
  EXPECT_EQ(t.proc->exitCode(), 0);
}
