// Throughput of the child's output into tray.log, and the supervisor's
// memory while a child writes a huge line and a million short ones.
//   supervisor_bench RUNTIME_DIR [LINES] [log]
// Prints figures; fails nothing. With "log" only the log's throughput is
// measured, so that a profiler around the program sees little else.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/core/supervisor.h"
#include "proc_status.h"

using namespace std::chrono;
using kestrivale::supervisor;

namespace {

size_t countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

double readMs(const std::string& path) {
  std::ifstream in(path);
  double v = -1;
  in >> v;
  return v;
}

// Follows tray.log as it grows and counts the flood's lines. The child
// writes "flood done" on standard output while the last lines of standard
// error may still be on their way, so only the count tells the end.
class FloodFollower {
 public:
  explicit FloodFollower(const std::string& log) : log_(log) {}
  ~FloodFollower() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether every flood line and "flood done" have been logged.
  bool complete(long lines) {
    if (fd_ < 0) fd_ = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      partial_.append(buf, static_cast<size_t>(n));
      size_t begin = 0;
      for (size_t lf; (lf = partial_.find('\n', begin)) != std::string::npos; begin = lf + 1) {
        const std::string_view line(partial_.data() + begin, lf - begin);
        if (line == "flood done") done_ = true;
        else if (line.size() == 59 && (line.rfind("out ", 0) == 0 || line.rfind("err ", 0) == 0)) ++flood_;
      }
      partial_.erase(0, begin);
    }
    return done_ && flood_ >= lines;
  }

 private:
  std::string log_;
  int fd_ = -1;
  std::string partial_;
  long flood_ = 0;
  bool done_ = false;
};

// Context switches of this process's threads but the calling one (which
// polls the log every millisecond), ended threads included.
long contextSwitches() {
  rusage all{}, own{};
  ::getrusage(RUSAGE_SELF, &all);
  ::getrusage(RUSAGE_THREAD, &own);
  return all.ru_nvcsw + all.ru_nivcsw - own.ru_nvcsw - own.ru_nivcsw;
}

// Runs one flooding child through a supervisor until all its lines are in
// the log, then stops it; returns the seconds from "running" to the last
// line.
double superviseOnce(const std::string& log, long lines) {
  ::unlink(log.c_str());
  supervisor sup;
  std::thread t([&] { sup.start(0); });
  sup.waitForState("running", seconds(60), milliseconds(1));
  auto running = steady_clock::now();
  FloodFollower follower(log);
  while (!follower.complete(lines)) std::this_thread::sleep_for(milliseconds(1));
  auto logged = steady_clock::now();
  sup.stop();
  t.join();
  return duration<double>(logged - running).count();
}

// The floor under any log: the same lines, one write each, straight into a
// file, with no pipe, reader or lock. Returns lines per second.
double oneWritePerLine(const std::string& path, long lines) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string line = "out 000000 ";
  line.resize(59, 'x');
  line += '\n';
  auto t0 = steady_clock::now();
  for (long i = 0; i < lines; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  const double secs = duration<double>(steady_clock::now() - t0).count();
  ::close(fd);
  ::unlink(path.c_str());
  return lines / secs;
}

// The child's own start-up from the last listening line in the log.
long lastOwnStartup(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  long ms = -1;
  while (std::getline(in, line)) {
    auto at = line.find("(startup ");
    if (at != std::string::npos) ms = std::atol(line.c_str() + at + 9);
  }
  return ms;
}

// From just before the start thread to the moment "running" is seen, with
// the waiter looking every millisecond instead of every 20: what the
// supervisor itself adds to the child's start-up.
void startupOverhead(const std::string& log, int runs) {
  std::vector<long> overhead;
  for (int i = 0; i < runs; ++i) {
    supervisor sup;
    auto t0 = steady_clock::now();
    std::thread t([&] { sup.start(0); });
    sup.waitForState("running", seconds(60), milliseconds(1));
    long total = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    sup.stop();
    t.join();
    overhead.push_back(total - lastOwnStartup(log));
  }
  std::sort(overhead.begin(), overhead.end());
  std::printf("start-up overhead with 1 ms polling over %d runs: median %ld ms (min %ld, max %ld)\n", runs,
              overhead[overhead.size() / 2], overhead.front(), overhead.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: supervisor_bench RUNTIME_DIR [LINES] [log]\n");
    return 2;
  }
  const std::string runtime = argv[1];
  const long lines = argc > 2 ? std::atol(argv[2]) : 1000000;
  const bool logOnly = argc > 3 && std::strcmp(argv[3], "log") == 0;
  char tmpl[] = "/tmp/kv-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string report = dir + "/flood.ms";
  ::setenv("KESTRIVALE_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("KESTRIVALE_TRAY_DATA_DIR", (dir + "/data").c_str(), 1);
  ::setenv("FIXTURE_FLOOD_REPORT", report.c_str(), 1);

  // The same child with both streams on /dev/null: its own writing speed.
  double directMs = -1;
  if (!logOnly) {
    const std::string direct = "FIXTURE_FLOOD=" + std::to_string(lines) + " KESTRIVALE_PORT=0 " + runtime +
                               "/node-runtime " + runtime + "/dist/server.js >/dev/null 2>&1";
    if (std::system(direct.c_str()) != 0) std::fprintf(stderr, "direct run failed\n");
    directMs = readMs(report);
    startupOverhead(dir + "/data/tray.log", 30);
  }
  ::setenv("FIXTURE_FLOOD", std::to_string(lines).c_str(), 1);
  ::setenv("FIXTURE_FLOOD_STAY", "1", 1);
  const std::string log = dir + "/data/tray.log";

  const long rss0 = statusKiB("VmRSS:");
  // The floor is taken on both sides of the log's run, as the machine's
  // load may change meanwhile.
  const double floorBefore = oneWritePerLine(dir + "/floor.log", lines);
  const long switchesBefore = contextSwitches();
  const double seconds = superviseOnce(log, lines);
  const long switches = contextSwitches() - switchesBefore;
  const double childMs = readMs(report);
  const size_t logged = countLines(log);
  const double floor = (floorBefore + oneWritePerLine(dir + "/floor.log", lines)) / 2;
  std::printf("log throughput: %ld lines of 60 bytes, half per stream\n", lines);
  std::printf(
      "  into tray.log: %.0f lines/s (running to the last line logged %.3f s; child's own writing %.0f ms; %zu log "
      "lines)\n",
      lines / seconds, seconds, childMs, logged);
  std::printf(
      "  floor, one write per line straight into a file: %.0f lines/s, mean of %.0f before and %.0f after"
      " (tray.log at %.0f%% of it)\n",
      floor, floorBefore, 2 * floor - floorBefore, 100.0 * (lines / seconds) / floor);
  std::printf("  context switches of the supervisor's threads: %ld (%.0f per million lines)\n", switches,
              1e6 * static_cast<double>(switches) / static_cast<double>(lines));
  if (logOnly) {
    std::system(("rm -rf " + dir).c_str());
    return 0;
  }
  std::printf("  child to /dev/null: %.0f lines/s (%.0f ms)\n", lines / (directMs / 1000.0), directMs);

  // Memory: a 10 MiB line, then the short lines again.
  ::setenv("FIXTURE_LONG_LINE", std::to_string(10 << 20).c_str(), 1);
  const long hwmBefore = statusKiB("VmHWM:");
  superviseOnce(log, lines);
  const long hwmAfter = statusKiB("VmHWM:");
  std::printf("memory: RSS before %ld KiB; peak before %ld KiB, after a 10 MiB line and %ld lines %ld KiB (+%ld KiB)\n",
              rss0, hwmBefore, lines, hwmAfter, hwmAfter - hwmBefore);

  std::system(("rm -rf " + dir).c_str());
  return 0;
}
