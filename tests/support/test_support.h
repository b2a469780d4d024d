// Shared pieces of the tests: temporary folders, bounded waits, and running
// real processes with a controlled environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// How many times slower the build under test runs than a plain one: the
// sanitizers' runtimes cost time, and a bound on wall time that checks a
// margin (not an event) allows for it.
inline constexpr int kSlowdown =
#if defined(__SANITIZE_THREAD__)
    4;
#elif defined(__SANITIZE_ADDRESS__)
    2;
#else
    1;
#endif

// CPU time the calling thread has used: a bound on work done that the
// machine's other load does not move.
std::chrono::nanoseconds threadCpuTime();

// Polls pred every few milliseconds until it holds or the bound passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s);

std::string readText(const std::string& path);  // "" when unreadable
bool exists(const std::string& path);
void writeText(const std::string& path, const std::string& data, unsigned mode = 0644);
unsigned fileMode(const std::string& path);  // permission bits, 0 when missing
void removeAll(const std::string& path);

// Environment changes of this test process for one test, undone at its
// end. Children started meanwhile inherit them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  // A value of nullopt unsets the variable.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value);
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An environment for a process under test: "NAME=value" entries in order.
class Env {
 public:
  Env() = default;
  // The test environment every process gets: HOME, PATH (the fake desktop
  // commands first), the data directory and a loopback feed that refuses.
  static Env forTest(const TempDir& dir);
  Env& set(const std::string& name, const std::string& value);  // replaces in place or appends
  Env& unset(const std::string& name);
  std::string get(const std::string& name) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// A process of ours under test, started with pipes on its standard output
// and standard error, which are collected in the background.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Env& env, const std::string& cwd = "");
  ~Process();  // kills the process (and its group when asked) if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit within the bound; false when it did not end.
  bool wait(std::chrono::milliseconds bound = 30s);
  int exitCode() const { return code_; }      // valid after wait(); -1 when signalled
  int termSignal() const { return signal_; }  // 0 unless signalled
  std::string out() const;
  std::string err() const;
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds bound = 10s) const;
  // Waits until both output streams have ended.
  bool waitDrained(std::chrono::milliseconds bound = 10s) const;
  void kill(int sig);

 private:
  struct Shared;
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
  int signal_ = 0;
  std::shared_ptr<Shared> shared_;
};

// Runs a process to its end within the bound (killed when it overruns).
struct RunResult {
  bool finished = false;
  int code = -1;
  std::string out, err;
};
RunResult run(const std::vector<std::string>& argv, const Env& env, std::chrono::milliseconds bound = 30s,
              const std::string& cwd = "");

inline const char* trayBin() { return KV_TRAY_BIN; }
inline const char* runtimeDir() { return KV_RUNTIME_DIR; }
inline const char* fixturesDir() { return KV_FIXTURES_DIR; }

// A TCP socket listening on 127.0.0.1 at a port the system chose, opened
// with the given socket flags; its port goes to *port when asked. -1 when
// it cannot be made.
int listenLoopback(int* port = nullptr, int socketFlags = 0);

// A loopback port that was free a moment ago.
int freeLoopbackPort();

// Whether a process is alive (and not a zombie we could still reap).
bool processAlive(pid_t pid);

}  // namespace kvtest
