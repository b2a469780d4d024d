#include "main/core/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <unordered_map>

#include "main/core/release.h"
#include "main/core/settings.h"
#include "platform_darwin/app_dirs.h"
#include "platform_darwin/desktop.h"
#include "platform_darwin/process.h"
#include "platform_darwin/random.h"
#include "support/codec.h"
#include "support/path.h"

extern char** environ;

namespace kestrivale {

namespace {

// A line with its line feed holds at most this many bytes.
constexpr size_t kLineLimit = 65536;
constexpr std::string_view kListening = "Server listening";

// What the start thread and the two readers of one child share: the
// readers drain what the child left in its pipes once it has exited, and
// the start thread waits for that before it processes the exit.
struct childOutput {
  UniqueFd exitedRead;   // hangs up when the child has exited
  UniqueFd exitedWrite;  // closed by the start thread after the wait
  std::mutex mu;
  std::condition_variable cv;
  int readersDone = 0;
};

// The environment with the same name given twice appears once, at the
// place of its last entry.
std::vector<std::string> dedupeEnvironment(const std::vector<std::string>& entries) {
  std::unordered_map<std::string_view, size_t> last;
  auto nameOf = [](const std::string& e) -> std::string_view {
    size_t eq = e.find('=');
    return eq == std::string::npos ? std::string_view() : std::string_view(e).substr(0, eq);
  };
  for (size_t i = 0; i < entries.size(); ++i)
    if (auto n = nameOf(entries[i]); !n.empty()) last[n] = i;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto n = nameOf(entries[i]);
    if (n.empty() || last[n] == i) out.push_back(entries[i]);
  }
  return out;
}

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return out + buf;
}

std::string logPath() { return joinPath({appDataDir(), "tray.log"}); }

UniqueFd openLog() {
  const std::string path = logPath();
  makeFolders(dirName(path));
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

struct supervisor::outputStream {
  UniqueFd fd;
  std::shared_ptr<childOutput> shared;
};

Result<std::string> makeDesktopToken() {
  auto bytes = randomBytes(32);
  if (!bytes) return tl::unexpected(bytes.error());
  return encodeBase64URL(*bytes);
}

void supervisor::setState(const std::string& newState) {
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(mu);
    state = newState;
    cb = onState;
  }
  if (cb) cb(newState);
}

std::string supervisor::currentState() {
  std::lock_guard lk(mu);
  return state;
}

bool supervisor::waitForState(const std::string& wanted, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (currentState() == wanted) return true;
    std::this_thread::sleep_for(interval);
  }
  return currentState() == wanted;
}

void supervisor::stop() {
  pid_t pid = 0;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(mu);
    if (!cmd || cmd->pid == 0) return;
    pid = cmd->pid;
    state = serverState::stopping;
    cb = onState;
    ++stopsSignalling;
  }
  if (cb) cb(serverState::stopping);
  terminateProcessTree(pid);
  std::lock_guard lk(mu);
  if (--stopsSignalling == 0) stopsSignalled.notify_all();
}

void supervisor::logLines(const std::vector<std::string_view>& lines) {
  // One hold of the lock for the lines of one read: each line is still
  // written whole with a single write, and the readers of the two streams
  // do not hand the lock back and forth at every line.
  bool nowRunning = false;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(mu);
    for (std::string_view line : lines) {
      if (logFile) {
        char lf = '\n';
        iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {&lf, 1}};
        ssize_t ignored = ::writev(logFile->get(), iov, 2);
        (void)ignored;
      }
      if (state == serverState::starting && line.find(kListening) != std::string_view::npos) {
        state = serverState::running;
        cb = onState;
        nowRunning = true;
      }
    }
  }
  if (nowRunning && cb) cb(serverState::running);
}

void supervisor::consume(outputStream& stream) {
  // Lines are cut at line feeds; a line that will not fit the limit is
  // logged in pieces of the longest line allowed, so the child is never
  // left blocked on a full pipe and nothing after it is lost.
  std::unique_ptr<char[]> buf(new char[kLineLimit]);
  size_t len = 0;
  std::vector<std::string_view> lines;
  auto emitLines = [&] {
    lines.clear();
    size_t begin = 0;
    while (begin < len) {
      auto* lf = static_cast<char*>(std::memchr(buf.get() + begin, '\n', len - begin));
      if (!lf) break;
      size_t end = static_cast<size_t>(lf - buf.get());
      size_t contentEnd = (end > begin && buf[end - 1] == '\r') ? end - 1 : end;
      lines.emplace_back(buf.get() + begin, contentEnd - begin);
      begin = end + 1;
    }
    if (begin == 0 && len == kLineLimit) {
      lines.emplace_back(buf.get(), kLineLimit - 1);
      begin = kLineLimit - 1;
    }
    if (!lines.empty()) logLines(lines);
    std::memmove(buf.get(), buf.get() + begin, len - begin);
    len -= begin;
  };

  const int fd = stream.fd.get();
  pollfd fds[2] = {{fd, POLLIN, 0}, {stream.shared->exitedRead.get(), POLLIN, 0}};
  bool draining = false;
  size_t budget = 0;  // bytes left in the pipe when the child exited
  for (;;) {
    if (!draining) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        // The child has exited: take what it left in the pipe, and no more,
        // since a descendant may hold the pipe open and go on writing.
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) break;
        draining = true;
        budget = static_cast<size_t>(pending);
      } else if (fds[0].revents == 0) {
        continue;
      }
    }
    size_t want = kLineLimit - len;
    if (draining && budget < want) want = budget;
    ssize_t n = ::read(fd, buf.get() + len, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    emitLines();
    if (draining) {
      budget -= static_cast<size_t>(n);
      if (budget == 0) break;
    }
  }
  if (len > 0) logLines({std::string_view(buf.get(), buf[len - 1] == '\r' ? len - 1 : len)});

  auto shared = stream.shared;
  stream.fd.reset();
  std::lock_guard lk(shared->mu);
  ++shared->readersDone;
  shared->cv.notify_all();
}

void supervisor::fail(const Error& err) {
  if (UniqueFd log = openLog()) {
    writeAll(log.get(), rfc3339Now() + ": " + err.text + "\n");
  }
  setState(serverState::error);
  if (exitOnFailure) {
    showFatalError("Kestrivale could not start", err.text);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }
}

void supervisor::start(int64_t startPort) {
  {
    std::lock_guard lk(mu);
    if (cmd) return;
    cmd.emplace();
    port.store(startPort);
  }
  setState(serverState::starting);

  auto failStart = [this](const Error& err) {
    {
      std::lock_guard lk(mu);
      cmd.reset();
      logFile.reset();
    }
    fail(err);
  };

  auto runtimeDir = resolveRuntimeDir();
  if (!runtimeDir) return failStart(runtimeDir.error());
  const std::string executable = joinPath({*runtimeDir, "node-runtime"});
  const std::string script = joinPath({*runtimeDir, "dist", "server.js"});
  if (!entryExists(executable)) return failStart(Error{"runtime executable missing: " + executable});
  if (!entryExists(script)) return failStart(Error{"server missing: " + script});
  if (token.empty()) {
    auto made = makeDesktopToken();
    if (!made) return failStart(made.error());
    token = *made;
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KESTRIVALE_PORT=" + std::to_string(startPort));
  env.push_back("KESTRIVALE_NO_OPEN=1");
  env.push_back("KESTRIVALE_DESKTOP_PARENT_PID=" + std::to_string(::getpid()));
  env.push_back("KESTRIVALE_DESKTOP_TOKEN=" + token);
  env.push_back("KESTRIVALE_DESKTOP_CONTROL_URL=" + controlURL);
  if (std::string plugins = bundledPluginsDir(); !plugins.empty())
    env.push_back("KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY=" + plugins);
  if (std::string catalog = resolvedPluginCatalogURL(); !catalog.empty())
    env.push_back("KESTRIVALE_PLUGIN_CATALOG_URL=" + catalog);
  env = dedupeEnvironment(env);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return failStart(systemError("pipe"));
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return failStart(systemError("pipe"));
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  auto shared = std::make_shared<childOutput>();
  int exitedPipe[2];
  if (::pipe2(exitedPipe, O_CLOEXEC) != 0) return failStart(systemError("pipe"));
  shared->exitedRead.reset(exitedPipe[0]);
  shared->exitedWrite.reset(exitedPipe[1]);

  {
    UniqueFd log = openLog();
    std::lock_guard lk(mu);
    if (log) logFile.emplace(std::move(log));
    else logFile.reset();
  }

  SpawnRequest request;
  request.program = executable;
  request.args = {executable, script};
  request.environment = &env;
  request.workingDir = *runtimeDir;
  request.stdoutFd = outWrite.get();
  request.stderrFd = errWrite.get();
  configureChildProcess(request);
  auto pid = spawnProcess(request);
  if (!pid) return failStart(pid.error());
  {
    std::lock_guard lk(mu);
    cmd->pid = *pid;
  }
  outWrite.reset();
  errWrite.reset();

  int readers = 0;
  for (UniqueFd* fd : {&outRead, &errRead}) {
    auto stream = std::make_shared<outputStream>(outputStream{std::move(*fd), shared});
    try {
      std::thread([this, stream] { consume(*stream); }).detach();
      ++readers;
    } catch (const std::system_error&) {
      // Without a reader the stream is closed: the child's writes to it fail
      // instead of blocking.
    }
  }

  // The child stays unreaped until its exit is processed and every stop
  // that took its pid has signalled, so no stop signals a group whose id
  // somebody else has taken.
  const ExitStatus exit = awaitExit(*pid);
  shared->exitedWrite.reset();
  {
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->readersDone == readers; });
  }

  std::string final;
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu);
    const bool wasStopping = state == serverState::stopping;
    cmd.reset();
    logFile.reset();
    final = (!exit.success() && !wasStopping) ? serverState::error : serverState::stopped;
    state = final;
    cb = onState;
    // Also keeps the final state from being told before a racing stop's
    // "stopping".
    stopsSignalled.wait(lk, [&] { return stopsSignalling == 0; });
  }
  waitProcess(*pid);
  if (cb) cb(final);
}

}  // namespace kestrivale
