#include "main/core/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "main/core/release.h"
#include "main/core/settings.h"
#include "platform_darwin/app_dirs.h"
#include "platform_darwin/desktop.h"
#include "platform_darwin/process.h"
#include "platform_darwin/random.h"
#include "support/codec.h"
#include "support/path.h"
#include "support/threads.h"

extern char** environ;

namespace kestrivale {

namespace {

// A line with its line feed holds at most this many bytes.
constexpr size_t kLineLimit = 65536;
constexpr std::string_view kListening = "Server listening";
// How long a reader whose stream ended with the listening words in a last
// piece without line feed waits for the child's exit to be processed before
// it takes them as the child running.
constexpr int kExitGraceMs = 1000;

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

// What one start, the two readers of its child and the stops of that child
// share.
struct supervisor::childOutput {
  bool processed = false;  // the exit has been processed (guarded by mu)
  // Changes taken for this child and not yet told: a stop's "stopping"
  // (until its signal is out too), a reader's "running", a failed start's
  // or the exit's final state (guarded by mu). The exit processing waits
  // for none left before it reaps the child and tells its final state, and
  // the next start before it tells "starting": so the menu never ends on a
  // stale state, and no signal reaches a process that reused the pid.
  int tells = 0;
};

struct supervisor::outputStream {
  UniqueFd fd;
  std::shared_ptr<childOutput> shared;
  // Hangs up once the child's exit has been processed.
  std::shared_ptr<const UniqueFd> exited;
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

supervisor::~supervisor() {
  std::unique_lock lk(mu);
  settled.wait(lk, [&] { return readers == 0; });
}

void supervisor::stop() {
  pid_t pid = 0;
  std::shared_ptr<childOutput> child;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(mu);
    if (!cmd || cmd->pid == 0) return;
    // A child that already ended by itself is not stopped by us: its exit,
    // about to be processed, decides the state, and no "stopping" may turn
    // a failure into a clean stop. It stays unreaped until then.
    if (hasExited(cmd->pid)) return;
    pid = cmd->pid;
    child = lastStart;
    state = serverState::stopping;
    cb = onState;
    ++child->tells;
  }
  if (cb) cb(serverState::stopping);
  terminateProcessTree(pid);
  toldAndDone(*child);
}

void supervisor::toldAndDone(childOutput& child) {
  std::lock_guard lk(mu);
  if (--child.tells == 0) settled.notify_all();
}

void supervisor::readerGone() {
  std::lock_guard lk(mu);
  if (--readers == 0) settled.notify_all();
}

bool supervisor::takeLine(std::string_view line, childOutput& child, bool log, bool testListening) {
  bool nowRunning = false;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(mu);
    if (child.processed) return false;
    if (log && logFile) {
      char lf = '\n';
      iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {&lf, 1}};
      ssize_t ignored = ::writev(logFile->get(), iov, 2);
      (void)ignored;
    }
    if (testListening && state == serverState::starting && line.find(kListening) != std::string_view::npos) {
      state = serverState::running;
      cb = onState;
      nowRunning = true;
      ++child.tells;
    }
  }
  if (nowRunning) {
    if (cb) cb(serverState::running);
    toldAndDone(child);
  }
  return true;
}

void supervisor::consume(outputStream& stream) {
  // Lines are cut at line feeds; a line that will not fit the limit is
  // logged in pieces of the longest line allowed, so the child is never
  // left blocked on a full pipe and nothing after it is lost. Once the
  // child's exit has been processed, nothing more is taken.
  childOutput& child = *stream.shared;
  std::unique_ptr<char[]> buf(new char[kLineLimit]);
  size_t len = 0;
  bool taking = true;
  auto emitLines = [&] {
    size_t begin = 0;
    while (taking && begin < len) {
      auto* lf = static_cast<char*>(std::memchr(buf.get() + begin, '\n', len - begin));
      if (!lf) break;
      size_t end = static_cast<size_t>(lf - buf.get());
      size_t contentEnd = (end > begin && buf[end - 1] == '\r') ? end - 1 : end;
      taking = takeLine(std::string_view(buf.get() + begin, contentEnd - begin), child, true, true);
      begin = end + 1;
    }
    if (taking && begin == 0 && len == kLineLimit) {
      taking = takeLine(std::string_view(buf.get(), kLineLimit - 1), child, true, true);
      begin = kLineLimit - 1;
    }
    std::memmove(buf.get(), buf.get() + begin, len - begin);
    len -= begin;
  };

  const int fd = stream.fd.get();
  // A descendant of the child may hold the pipe open and go on writing: the
  // end of the child, not of the stream, ends the reader.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stream.exited->get(), POLLIN, 0}};
  while (taking) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf.get() + len, kLineLimit - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    emitLines();
  }
  if (!taking || len == 0) return;
  const std::string_view last(buf.get(), buf[len - 1] == '\r' ? len - 1 : len);
  if (!takeLine(last, child, true, false) || last.find(kListening) == std::string_view::npos) return;
  // A stream that ends because the child ends does so a moment before the
  // child can be waited for. Its exit is given that moment first, so a
  // listening line left without its line feed by a child on its way out
  // never reads as the child running.
  pollfd exited{stream.exited->get(), POLLIN, 0};
  while (::poll(&exited, 1, kExitGraceMs) < 0 && errno == EINTR) {
  }
  takeLine(last, child, false, true);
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
  auto shared = std::make_shared<childOutput>();
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu);
    if (cmd) return;
    cmd.emplace();
    port.store(startPort);
    // What the child before still has to tell comes first; its final state
    // is not told any more once this start is the current one.
    if (auto before = std::exchange(lastStart, shared))
      settled.wait(lk, [&] { return before->tells == 0; });
    state = serverState::starting;
    cb = onState;
  }
  if (cb) cb(serverState::starting);

  auto failStart = [this, &shared](const Error& err) {
    {
      std::lock_guard lk(mu);
      cmd.reset();
      logFile.reset();
      ++shared->tells;
    }
    fail(err);
    toldAndDone(*shared);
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
  int exitedPipe[2];
  if (::pipe2(exitedPipe, O_CLOEXEC) != 0) return failStart(systemError("pipe"));
  auto exitedRead = std::make_shared<const UniqueFd>(exitedPipe[0]);
  UniqueFd exitedWrite(exitedPipe[1]);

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

  for (UniqueFd* fd : {&outRead, &errRead}) {
    auto stream = std::make_shared<outputStream>(outputStream{std::move(*fd), shared, exitedRead});
    // Without a reader the stream is closed: the child's writes to it fail
    // instead of blocking.
    {
      std::lock_guard lk(mu);
      ++readers;
    }
    if (!startDetached([this, stream] {
          consume(*stream);
          readerGone();
        }))
      readerGone();
  }

  // The exit is processed as soon as the wait returns: the readers are not
  // waited for, and what they take from now on counts for nothing.
  const ExitStatus exit = awaitExit(*pid);
  std::string final;
  {
    std::lock_guard lk(mu);
    const bool wasStopping = state == serverState::stopping;
    cmd.reset();
    logFile.reset();
    shared->processed = true;
    final = (!exit.success() && !wasStopping) ? serverState::error : serverState::stopped;
    state = final;
  }
  exitedWrite.reset();  // the readers end
  {
    // A "stopping" or "running" taken before is told before the final
    // state; and the child stays unreaped until every stop that took its
    // pid has signalled, so no stop signals a group whose id somebody else
    // has taken.
    std::unique_lock lk(mu);
    settled.wait(lk, [&] { return shared->tells == 0; });
  }
  waitProcess(*pid);
  {
    std::lock_guard lk(mu);
    if (lastStart != shared) return;  // a newer start tells the state now
    cb = onState;
    ++shared->tells;
  }
  if (cb) cb(final);
  toldAndDone(*shared);
}

}  // namespace kestrivale
