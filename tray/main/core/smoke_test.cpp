#include "main/core/smoke_test.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "main/core/settings.h"
#include "main/core/supervisor.h"

namespace kestrivale {

int runSmokeTest(std::chrono::milliseconds runningWait, std::chrono::milliseconds stoppedWait) {
  const config settings = loadConfig();
  // The start thread holds the supervisor too: it outlives this function
  // when the child does not stop.
  auto sup = std::make_shared<supervisor>();
  sup->port = settings.Port;

  const auto started = std::chrono::steady_clock::now();
  std::thread([sup, port = settings.Port] { sup->start(port); }).detach();

  if (!sup->waitForState(serverState::running, runningWait)) {
    std::fprintf(stderr, "server did not reach running state (state=%s)\n", sup->currentState().c_str());
    sup->stop();
    return 1;
  }
  const auto startupMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  sup->stop();
  if (!sup->waitForState(serverState::stopped, stoppedWait)) {
    std::fprintf(stderr, "server did not stop (state=%s)\n", sup->currentState().c_str());
    return 1;
  }
  std::printf("{\"serverStartupMs\":%lld,\"stoppedCleanly\":true}\n", static_cast<long long>(startupMs));
  std::fflush(stdout);
  return 0;
}

}  // namespace kestrivale
