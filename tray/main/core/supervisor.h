// The supervisor of the local server child: starts it from the runtime
// directory, copies its output into tray.log, follows its state from that
// output and from its exit, stops it on request, reports a failed start.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/files.h"

namespace kestrivale {

namespace serverState {
inline constexpr const char* stopped = "stopped";
inline constexpr const char* starting = "starting";
inline constexpr const char* running = "running";
inline constexpr const char* stopping = "stopping";
inline constexpr const char* error = "error";
}  // namespace serverState

// 32 bytes of the system's random source as unpadded URL-safe Base64 (43
// characters), or the random source's error.
Result<std::string> makeDesktopToken();

// The child being started or running; pid is 0 until the spawn succeeded.
struct childHandle {
  pid_t pid = 0;
};

struct supervisor {
  supervisor() = default;
  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;
  // Waits for the reader threads still about to leave: they end once the
  // exit of their child has been processed, whatever holds their streams.
  ~supervisor();

  std::mutex mu;
  std::optional<childHandle> cmd;
  std::string state = serverState::stopped;
  std::atomic<int64_t> port{0};
  std::string token;
  std::string controlURL;
  std::optional<uniqueFd> logFile;
  std::function<void(const std::string&)> onState;
  bool exitOnFailure = false;

  // Runs one child to its end; returns at once when a child runs or another
  // start is under way. Run on a thread of its own.
  void start(int64_t port);
  // SIGTERM to the child's process group; returns at once. Nothing when no
  // child is spawned, or when it has already ended by itself.
  void stop();
  std::string currentState();
  // Polls every interval until the state is wanted or the time-out passed.
  bool waitForState(const std::string& wanted, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(20));
  void setState(const std::string& newState);

  // Whether the server's background work allows an update now.
  struct readiness {
    bool ready = false;
    std::vector<std::string> reasons;
  };
  readiness updateReadiness(std::chrono::milliseconds limit = std::chrono::seconds(3));

  // Reads one output stream of the child line by line into the log.
  struct outputStream;
  void consume(outputStream& stream);

 private:
  struct childOutput;
  struct runtimeFiles;
  struct childPipes;
  using childStreams = std::array<std::shared_ptr<outputStream>, 2>;

  // What one line came to under one hold of the lock.
  struct taken {
    bool exitProcessed = false;  // the child's exit had been processed: nothing was done
    bool nowRunning = false;     // "running" is to be told, to cb
    std::function<void(const std::string&)> cb;
  };
  // What takeLine does with a line: write it to the log, look in it for the
  // listening words, or both.
  enum class lineUse { logAndWatch, logOnly, watchOnly };
  // Logs bytes [from, to) of the stream's buffer as a line, with its line
  // feed in the same write, and marks the stream's bytes up to next as
  // handled; when watching, moves "starting" to "running" on the listening
  // words.
  taken takeLine(outputStream& stream, size_t from, size_t to, size_t next, lineUse use);
  // Tells "running" as takeLine found it, with the reader's turn let go.
  void tellRunning(taken& t, childOutput& child, std::unique_lock<std::mutex>& turn);
  // Logs what the stream holds: its bytes read and not yet handled, then
  // what its pipe holds now, up to a bound, without waiting. Under mu.
  void drainLocked(outputStream& stream);
  // Logs a failed start and sets "error"; once that is told, a newer start
  // may go on. With exitOnFailure, then shows the alert and ends the
  // process with status 1.
  void fail(const Error& err, childOutput& failed);
  // One change taken for the child has been told.
  void markTold(childOutput& child);
  void readerGone();

  // The steps of start, in their order.
  // Takes cmd and tells "starting"; nothing when a child runs or another
  // start is under way.
  std::shared_ptr<childOutput> claimStart(int64_t startPort);
  // A start that spawned no child: cmd is free again, and fail tells why.
  void failStart(const Error& err, childOutput& child);
  Result<runtimeFiles> checkRuntime();
  Result<void> ensureToken();
  static Result<childPipes> makePipes();
  void openLogForChild();
  Result<pid_t> spawnChild(const runtimeFiles& runtime, const std::vector<std::string>& env, childPipes& pipes);
  childStreams startReaders(childPipes& pipes, const std::shared_ptr<childOutput>& child);
  void processExit(pid_t pid, const childStreams& streams, uniqueFd exitedWrite,
                   const std::shared_ptr<childOutput>& child);

  // The record of the last accepted start (guarded by mu). An older child's
  // final state is told only while its record is still this one.
  std::shared_ptr<childOutput> lastStart;
  // Reader threads that have not yet left (guarded by mu).
  int liveReaders = 0;
  // Notified when a child's untold changes or the live readers drop to none.
  std::condition_variable countReachedZero;
};

}  // namespace kestrivale
