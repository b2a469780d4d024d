/*
 * Supplies the helpers the tests share: scratch directories, file and permission helpers,
 * environment control, child processes and loopback sockets. ScopedEnv changes this process's
 * environment and, when destroyed, puts back each name's first saved value. Env is a separate list
 * of NAME=value entries handed to children. Process spawns a child with stdin on /dev/null and
 * stdout and stderr on pipes, which a detached thread drains into buffers held in Shared. wait
 * reaps the child, and run bundles spawning, waiting and collecting output.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace fs = std::filesystem;

// mkdtemp fills in the X's in place, hence the writable buffer.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kvtest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { removeAll(path_); }

void removeAll(const std::string& path) {
  // Errors are reported only through ec and then ignored, so cleanup goes on past them.
  std::error_code ec;
  // Make every folder writable and searchable first, so that tests that
  // took permissions away still clean up.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator yields a directory before entering it, so restoring search permission here lets
    // it descend next. Symlinks are skipped so that their targets keep their modes.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
}

// Only this thread's CPU time is counted, so sleeping or waiting on other threads adds nothing.
std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    // One last check after the deadline, so a condition met during the final 5 ms sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as empty, the same as an empty file.
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void writeText(const std::string& path, const std::string& data, unsigned mode) {
  {
    // The stream closes at the end of this block, so the data is written out before the mode is
    // set. The mode is applied even to a file that already existed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Permission bits plus setuid, setgid and sticky; 0 when stat fails. Symlinks are followed.
  return st.st_mode & 07777;
}

ScopedEnv::~ScopedEnv() {
  // Each name is saved once, with its value from before the first set, so this restores the state
  // from before the ScopedEnv; a saved nullopt means the name was unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  bool known = false;
  // Only the first set of a name records the old value, so later sets do not overwrite the
  // original.
  for (const auto& s : saved_) known = known || s.first == name;
  if (!known) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
  return *this;
}

Env Env::forTest(const TempDir& dir) {
  // The entries start empty, so a child sees only what is set here; sanitizer options are copied
  // from this process when present.
  Env e;
  const std::string home = dir / "home";
  const std::string data = dir / "data";
  fs::create_directories(home);
  e.set("HOME", home);
  // The fixtures' bin comes first, so programs there are found before system ones.
  e.set("PATH", std::string(fixturesDir()) + "/bin:/usr/bin:/bin");
  e.set("KESTRIVALE_TRAY_DATA_DIR", data);
  // Port 9 on loopback refuses at once: no test ever reaches a real feed.
  e.set("KESTRIVALE_UPDATE_FEED_URL", "http://127.0.0.1:9/manifest.json");
  e.set("KESTRIVALE_RUNTIME_DIR", runtimeDir());
  e.set("FAKE_DESKTOP_LOG", dir / "desktop.log");
  if (const char* asan = std::getenv("ASAN_OPTIONS")) e.set("ASAN_OPTIONS", asan);
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) e.set("TSAN_OPTIONS", tsan);
  return e;
}

Env& Env::set(const std::string& name, const std::string& value) {
  // The prefix includes "=", so "PATH" does not match an entry "PATHS=...". An existing entry is
  // replaced in place, keeping its position.
  const std::string prefix = name + "=";
  for (auto& entry : entries_) {
    if (entry.rfind(prefix, 0) == 0) {
      entry = prefix + value;
      return *this;
    }
  }
  entries_.push_back(prefix + value);
  return *this;
}

Env& Env::unset(const std::string& name) {
  const std::string prefix = name + "=";
  std::erase_if(entries_, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  return *this;
}

std::string Env::get(const std::string& name) const {
  const std::string prefix = name + "=";
  for (const auto& e : entries_)
    if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
  // An unset name and an empty value both give "".
  return {};
}

// Held by both the Process and the reader thread, so the buffers live until both are done; the
// read ends close with the last holder.
struct Process::Shared {
  std::mutex mu;
  std::string out, err;
  std::atomic<bool> drained{false};
  int outFd = -1, errFd = -1;
  ~Shared() {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }
};

Process::Process(const std::vector<std::string>& argv, const Env& env, const std::string& cwd)
    : shared_(std::make_shared<Shared>()) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except for the dup2 copies on 1 and 2, which
  // do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env.entries()) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn takes argv[0] as a path; PATH is not searched.
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are already closed by this point, so the reader sees end of file once
  // the child and anything that inherited its output close them.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  shared_->outFd = outPipe[0];
  shared_->errFd = errPipe[0];
  std::shared_ptr<Shared> s = shared_;
  std::thread([s] {
    pollfd fds[2] = {{s->outFd, POLLIN, 0}, {s->errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    // A descriptor that reads 0 or fails is set to -1, which poll skips, until both are done. An
    // interrupted poll is retried, and other poll errors end the loop.
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
          continue;
        }
        // Appends under the lock, since out() and err() copy the buffers from other threads.
        std::lock_guard lk(s->mu);
        (i == 0 ? s->out : s->err).append(buf, static_cast<size_t>(n));
      }
    }
    s->drained = true;
  }).detach();
}

Process::~Process() {
  // A still-running child is killed and reaped, with the wait bounded at 10 s.
  if (!done_) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  // The reader shares the buffers and ends with the pipes, which a
  // grandchild may still hold open.
}

bool Process::wait(std::chrono::milliseconds bound) {
  // Once the child is reaped, this answers at once without calling waitpid again.
  if (done_) return true;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    // WNOHANG polls every 2 ms so the bound holds. On success, the exit code or the killing signal
    // is recorded.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      done_ = true;
      if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::string Process::out() const {
  std::lock_guard lk(shared_->mu);
  return shared_->out;
}

std::string Process::err() const {
  std::lock_guard lk(shared_->mu);
  return shared_->err;
}

bool Process::waitForOutput(const std::string& needle, std::chrono::milliseconds bound) const {
  // Both streams are searched, each copied under the lock on every 5 ms poll.
  return waitUntil([&] { return out().find(needle) != std::string::npos || err().find(needle) != std::string::npos; },
                   bound);
}

bool Process::waitDrained(std::chrono::milliseconds bound) const {
  return waitUntil([&] { return shared_->drained.load(); }, bound);
}

void Process::kill(int sig) {
  // Does nothing once the child is reaped, since its pid may since have been reused.
  if (!done_) ::kill(pid_, sig);
}

RunResult run(const std::vector<std::string>& argv, const Env& env, std::chrono::milliseconds bound,
              const std::string& cwd) {
  Process p(argv, env, cwd);
  RunResult r;
  r.finished = p.wait(bound);
  // Waits for the pipes to drain only when the child ended, so output written just before exit is
  // collected. An unfinished child is killed when p goes out of scope.
  if (r.finished) p.waitDrained(5s);
  r.code = p.exitCode();
  r.out = p.out();
  r.err = p.err();
  return r;
}

int listenLoopback(int* port, int socketFlags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | socketFlags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed address, so bind picks a free one and getsockname reads it
  // back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Any failed step closes the socket and gives -1. socketFlags are ORed into the socket type,
    // for example SOCK_CLOEXEC.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (port) *port = ntohs(addr.sin_port);
  return fd;
}

int freeLoopbackPort() {
  int port = 0;
  // The socket is closed before returning, so only the number is handed back; 0 means no socket
  // could be bound.
  int fd = listenLoopback(&port, SOCK_CLOEXEC);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

bool processAlive(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name in parentheses may itself hold ')', so the last one is taken. The state
  // letter sits two bytes after it, as in "42 (a) b) S", and a zombie, 'Z', counts as not alive.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace kvtest
