#include "main/core/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "main/core/release.h"
#include "main/core/settings.h"
#include "platform_darwin/app_dirs.h"
#include "platform_darwin/desktop.h"
#include "platform_darwin/process.h"
#include "platform_darwin/random.h"
#include "platform_darwin/system/system.h"
#include "support/codec.h"
#include "support/files.h"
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
// What the exit processing still reads from each pipe: as much as a pipe
// holds, and no more, whoever keeps writing into it.
constexpr size_t kDrainLimit = 65536;

// Where the next line of buf[begin, len) ends (content end, and where the
// line after it begins), or nothing while it is incomplete. A line that will
// not fit the limit comes in pieces of the longest line allowed; at the end
// of the stream a last piece without line feed is a line.
struct lineSpan {
  size_t end;
  size_t next;
};
std::optional<lineSpan> nextLine(const char* buf, size_t begin, size_t len, bool atEnd) {
  const size_t left = len - begin;
  if (left == 0) return std::nullopt;
  if (auto* lf = static_cast<const char*>(std::memchr(buf + begin, '\n', std::min(left, kLineLimit)))) {
    const size_t at = static_cast<size_t>(lf - buf);
    return lineSpan{at > begin && buf[at - 1] == '\r' ? at - 1 : at, at + 1};
  }
  if (left >= kLineLimit) return lineSpan{begin + kLineLimit - 1, begin + kLineLimit - 1};
  if (atEnd) return lineSpan{buf[len - 1] == '\r' ? len - 1 : len, len};
  return std::nullopt;
}

// Writes buf[from, to) and a line feed in one write. The byte at to (the
// line's own line end, or room kept for it) stands in for the line feed
// meanwhile.
void writeLine(int fd, char* buf, size_t from, size_t to) {
  const char kept = buf[to];
  buf[to] = '\n';
  ssize_t ignored = ::write(fd, buf + from, to - from + 1);
  (void)ignored;
  buf[to] = kept;
}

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

// Ours, with what the child is to know about this start; a name given twice
// keeps its last value.
std::vector<std::string> childEnvironment(int64_t port, const std::string& token, const std::string& controlURL) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KESTRIVALE_PORT=" + std::to_string(port));
  env.push_back("KESTRIVALE_NO_OPEN=1");
  env.push_back("KESTRIVALE_DESKTOP_PARENT_PID=" + std::to_string(::getpid()));
  env.push_back("KESTRIVALE_DESKTOP_TOKEN=" + token);
  env.push_back("KESTRIVALE_DESKTOP_CONTROL_URL=" + controlURL);
  if (std::string plugins = bundledPluginsDir(); !plugins.empty())
    env.push_back("KESTRIVALE_BUNDLED_PLUGIN_REPOSITORY=" + plugins);
  if (std::string catalog = resolvedPluginCatalogURL(); !catalog.empty())
    env.push_back("KESTRIVALE_PLUGIN_CATALOG_URL=" + catalog);
  return dedupeEnvironment(env);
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

uniqueFd openLog() {
  const std::string path = logPath();
  makeFolders(dirName(path));
  return uniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// What one start, the two readers of its child and the stops of that child
// share.
struct supervisor::childOutput {
  bool exitProcessed = false;  // the child's exit has been processed (guarded by mu)
  // Changes taken for this child and not yet told: a stop's "stopping"
  // (until its signal is out too), a reader's "running", a failed start's
  // "error" or the exit's final state (guarded by mu). The exit processing
  // waits for none left before it reaps the child and tells its final state,
  // and the next start before it tells "starting": so the menu never ends on
  // a stale state, and no signal reaches a process that reused the pid.
  int untoldChanges = 0;
  // Held by a reader over one read and the lines in it, so that the two
  // readers take turns by reads rather than handing mu over at every line.
  // Nothing else takes it: stop and the exit processing never wait for it.
  std::mutex turn;
};

struct supervisor::outputStream {
  uniqueFd fd;  // non-blocking
  std::shared_ptr<childOutput> shared;
  // Hangs up once the child's exit has been processed.
  std::shared_ptr<const uniqueFd> exited;
  // Bytes read and not yet handled are buf[begin, len), with room for one
  // more byte. They change under mu only, so the exit processing finds them
  // whole; the reader, their only other writer, reads them without it.
  std::unique_ptr<char[]> buf{new char[kLineLimit + 1]()};
  size_t begin = 0;
  size_t len = 0;
};

Result<std::string> makeDesktopToken() {
  auto bytes = randomBytes(32);
  if (!bytes) return passOn(bytes);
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
  countReachedZero.wait(lk, [&] { return liveReaders == 0; });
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
    ++child->untoldChanges;
  }
  if (cb) cb(serverState::stopping);
  terminateProcessTree(pid);
  markTold(*child);
}

void supervisor::markTold(childOutput& child) {
  std::lock_guard lk(mu);
  if (--child.untoldChanges == 0) countReachedZero.notify_all();
}

void supervisor::readerGone() {
  std::lock_guard lk(mu);
  if (--liveReaders == 0) countReachedZero.notify_all();
}

supervisor::taken supervisor::takeLine(outputStream& stream, size_t from, size_t to, size_t next, lineUse use) {
  const bool log = use != lineUse::watchOnly;
  const bool watch = use != lineUse::logOnly;
  taken t;
  std::lock_guard lk(mu);
  if (stream.shared->exitProcessed) {
    t.exitProcessed = true;
    return t;
  }
  if (log && logFile) writeLine(logFile->get(), stream.buf.get(), from, to);
  stream.begin = next;
  if (watch && state == serverState::starting &&
      std::string_view(stream.buf.get() + from, to - from).find(kListening) != std::string_view::npos) {
    state = serverState::running;
    t.cb = onState;
    t.nowRunning = true;
    ++stream.shared->untoldChanges;
  }
  return t;
}

void supervisor::tellRunning(taken& t, childOutput& child, std::unique_lock<std::mutex>& turn) {
  if (!t.nowRunning) return;
  if (turn.owns_lock()) turn.unlock();
  if (t.cb) t.cb(serverState::running);
  markTold(child);
}

void supervisor::drainLocked(outputStream& stream) {
  const size_t pending = stream.len - stream.begin;
  std::unique_ptr<char[]> data(new char[pending + kDrainLimit + 1]);
  std::memcpy(data.get(), stream.buf.get() + stream.begin, pending);
  size_t len = pending;
  while (len < pending + kDrainLimit) {
    ssize_t n = ::read(stream.fd.get(), data.get() + len, pending + kDrainLimit - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  size_t at = 0;
  while (auto line = nextLine(data.get(), at, len, true)) {
    writeLine(logFile->get(), data.get(), at, line->end);
    at = line->next;
  }
}

void supervisor::consume(outputStream& stream) {
  // Once the child's exit has been processed, nothing more is taken: its
  // exit processing has logged what was left.
  childOutput& child = *stream.shared;
  char* const buf = stream.buf.get();
  const int fd = stream.fd.get();
  // A descendant of the child may hold the pipe open and go on writing: the
  // end of the child, not of the stream, ends the reader.
  for (bool ended = false; !ended;) {
    if (!waitForInput(fd, stream.exited->get())) return;
    std::unique_lock turn(child.turn);
    {
      // Read under mu, so that the exit processing never misses bytes that
      // a read has taken out of the pipe and not yet handed over.
      std::lock_guard lk(mu);
      if (child.exitProcessed) return;
      if (stream.begin > 0) {
        std::memmove(buf, buf + stream.begin, stream.len - stream.begin);
        stream.len -= stream.begin;
        stream.begin = 0;
      }
      ssize_t n = ::read(fd, buf + stream.len, kLineLimit - stream.len);
      if (n > 0) stream.len += static_cast<size_t>(n);
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
    }
    while (auto line = nextLine(buf, stream.begin, stream.len, false)) {
      taken t = takeLine(stream, stream.begin, line->end, line->next, lineUse::logAndWatch);
      if (t.exitProcessed) return;
      tellRunning(t, child, turn);
      if (!turn.owns_lock()) turn.lock();
    }
  }
  if (stream.begin == stream.len) return;
  const size_t from = stream.begin;
  const size_t end = buf[stream.len - 1] == '\r' ? stream.len - 1 : stream.len;
  if (takeLine(stream, from, end, stream.len, lineUse::logOnly).exitProcessed ||
      std::string_view(buf + from, end - from).find(kListening) == std::string_view::npos)
    return;
  // A stream that ends because the child ends does so a moment before the
  // child can be waited for. Its exit is given that moment first, so a
  // listening line left without its line feed by a child on its way out
  // never reads as the child running.
  pollfd exited{stream.exited->get(), POLLIN, 0};
  while (::poll(&exited, 1, kExitGraceMs) < 0 && errno == EINTR) {
  }
  std::unique_lock<std::mutex> noTurn;
  taken t = takeLine(stream, from, end, stream.len, lineUse::watchOnly);
  tellRunning(t, child, noTurn);
}

void supervisor::fail(const Error& err, childOutput& failed) {
  if (uniqueFd log = openLog()) {
    writeAll(log.get(), rfc3339Now() + ": " + err.text + "\n");
  }
  setState(serverState::error);
  markTold(failed);
  if (exitOnFailure) {
    showFatalError("Kestrivale could not start", err.text);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }
}

struct supervisor::runtimeFiles {
  std::string dir;
  std::string executable;
  std::string script;
};

// The child's ends and ours; exitedWrite is closed once the child's exit has
// been processed, which ends the readers.
struct supervisor::childPipes {
  uniqueFd outRead, outWrite;
  uniqueFd errRead, errWrite;
  std::shared_ptr<const uniqueFd> exitedRead;
  uniqueFd exitedWrite;
};

std::shared_ptr<supervisor::childOutput> supervisor::claimStart(int64_t startPort) {
  auto shared = std::make_shared<childOutput>();
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu);
    if (cmd) return nullptr;
    cmd.emplace();
    port.store(startPort);
    // What the child before still has to tell comes first; its final state
    // is not told any more once this start is the current one.
    if (auto before = std::exchange(lastStart, shared))
      countReachedZero.wait(lk, [&] { return before->untoldChanges == 0; });
    state = serverState::starting;
    cb = onState;
  }
  if (cb) cb(serverState::starting);
  return shared;
}

void supervisor::failStart(const Error& err, childOutput& child) {
  {
    std::lock_guard lk(mu);
    cmd.reset();
    logFile.reset();
    ++child.untoldChanges;
  }
  fail(err, child);
}

Result<supervisor::runtimeFiles> supervisor::checkRuntime() {
  auto runtimeDir = resolveRuntimeDir();
  if (!runtimeDir) return passOn(runtimeDir);
  runtimeFiles files{*runtimeDir, joinPath({*runtimeDir, "node-runtime"}),
                     joinPath({*runtimeDir, "dist", "server.js"})};
  if (!entryExists(files.executable)) return failure("runtime executable missing: " + files.executable);
  if (!entryExists(files.script)) return failure("server missing: " + files.script);
  return files;
}

Result<void> supervisor::ensureToken() {
  if (!token.empty()) return {};
  auto made = makeDesktopToken();
  if (!made) return passOn(made);
  token = *made;
  return {};
}

Result<supervisor::childPipes> supervisor::makePipes() {
  childPipes pipes;
  int ends[2];
  if (sys::closeOnExecPipe(ends) != 0) return tl::unexpected(systemError("pipe"));
  pipes.outRead.reset(ends[0]);
  pipes.outWrite.reset(ends[1]);
  if (sys::closeOnExecPipe(ends) != 0) return tl::unexpected(systemError("pipe"));
  pipes.errRead.reset(ends[0]);
  pipes.errWrite.reset(ends[1]);
  if (sys::closeOnExecPipe(ends) != 0) return tl::unexpected(systemError("pipe"));
  pipes.exitedRead = std::make_shared<const uniqueFd>(ends[0]);
  pipes.exitedWrite.reset(ends[1]);
  return pipes;
}

void supervisor::openLogForChild() {
  uniqueFd log = openLog();
  std::lock_guard lk(mu);
  if (log) logFile.emplace(std::move(log));
  else logFile.reset();
}

Result<pid_t> supervisor::spawnChild(const runtimeFiles& runtime, const std::vector<std::string>& env,
                                     childPipes& pipes) {
  spawnRequest request;
  request.program = runtime.executable;
  request.args = {runtime.executable, runtime.script};
  request.environment = &env;
  request.workingDir = runtime.dir;
  request.stdoutFd = pipes.outWrite.get();
  request.stderrFd = pipes.errWrite.get();
  configureChildProcess(request);
  auto pid = spawnProcess(request);
  if (!pid) return pid;
  {
    std::lock_guard lk(mu);
    cmd->pid = *pid;
  }
  pipes.outWrite.reset();
  pipes.errWrite.reset();
  return pid;
}

supervisor::childStreams supervisor::startReaders(childPipes& pipes, const std::shared_ptr<childOutput>& child) {
  // The readers wait in poll and read only what is there, so that the exit
  // processing can take the rest without waiting.
  childStreams streams;
  for (int i = 0; i < 2; ++i) {
    uniqueFd& fd = i == 0 ? pipes.outRead : pipes.errRead;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    streams[i] = std::make_shared<outputStream>();
    streams[i]->fd = std::move(fd);
    streams[i]->shared = child;
    streams[i]->exited = pipes.exitedRead;
    {
      std::lock_guard lk(mu);
      ++liveReaders;
    }
    if (!startDetached([this, stream = streams[i]] {
          consume(*stream);
          readerGone();
        })) {
      // Without a reader the stream is closed: the child's writes to it fail
      // instead of blocking.
      streams[i].reset();
      readerGone();
    }
  }
  return streams;
}

void supervisor::processExit(pid_t pid, const childStreams& streams, uniqueFd exitedWrite,
                             const std::shared_ptr<childOutput>& child) {
  // The exit is processed as soon as the wait returns: the readers are not
  // waited for, and what they take from now on counts for nothing. What the
  // pipes hold at that moment is logged first, so a dying child's last words
  // are kept; it decides no state.
  const exitStatus exit = awaitExit(pid);
  std::string final;
  {
    std::lock_guard lk(mu);
    const bool wasStopping = state == serverState::stopping;
    cmd.reset();
    if (logFile)
      for (auto& stream : streams)
        if (stream) drainLocked(*stream);
    logFile.reset();
    child->exitProcessed = true;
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
    countReachedZero.wait(lk, [&] { return child->untoldChanges == 0; });
  }
  waitProcess(pid);
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(mu);
    if (lastStart != child) return;  // a newer start tells the state now
    cb = onState;
    ++child->untoldChanges;
  }
  if (cb) cb(final);
  markTold(*child);
}

void supervisor::start(int64_t startPort) {
  const std::shared_ptr<childOutput> shared = claimStart(startPort);
  if (!shared) return;
  auto runtime = checkRuntime();
  if (!runtime) return failStart(runtime.error(), *shared);
  if (auto tokened = ensureToken(); !tokened) return failStart(tokened.error(), *shared);
  const std::vector<std::string> env = childEnvironment(startPort, token, controlURL);
  auto pipes = makePipes();
  if (!pipes) return failStart(pipes.error(), *shared);
  openLogForChild();
  auto pid = spawnChild(*runtime, env, *pipes);
  if (!pid) return failStart(pid.error(), *shared);
  const childStreams streams = startReaders(*pipes, shared);
  processExit(*pid, streams, std::move(pipes->exitedWrite), shared);
}

}  // namespace kestrivale
