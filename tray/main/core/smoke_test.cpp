#include "main/core/smoke_test.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include "main/core/settings.h"
#include "main/core/supervisor.h"
#include "support/files.h"
#include "support/threads.h"

namespace kestrivale {

namespace {

// Writes one whole line. A reader that has gone away must not end the
// process with SIGPIPE: the exit status stays the one the run decided.
void writeLine(int fd, const std::string& line) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  if (!writeAll(fd, line) && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
    // Take the SIGPIPE the failed write left pending on this thread.
    const timespec none{};
    while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int runSmokeTest(std::chrono::milliseconds runningWait, std::chrono::milliseconds stoppedWait) {
  const config settings = loadConfig();
  // The start thread holds the supervisor too: it outlives this function
  // when the child does not stop.
  auto sup = std::make_shared<supervisor>();
  sup->port = settings.Port;

  const auto started = std::chrono::steady_clock::now();
  // Without its thread no start can come: waiting for one would only delay
  // the failure.
  const bool startRuns = startDetached([sup, port = settings.Port] { sup->start(port); });

  if (!startRuns || !sup->waitForState(serverState::running, runningWait)) {
    writeLine(STDERR_FILENO, "server did not reach running state (state=" + sup->currentState() + ")\n");
    sup->stop();
    return 1;
  }
  const auto startupMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  sup->stop();
  if (!sup->waitForState(serverState::stopped, stoppedWait)) {
    writeLine(STDERR_FILENO, "server did not stop (state=" + sup->currentState() + ")\n");
    return 1;
  }
  writeLine(STDOUT_FILENO, "{\"serverStartupMs\":" + std::to_string(startupMs) + ",\"stoppedCleanly\":true}\n");
  return 0;
}

}  // namespace kestrivale
