// The smoke test: start the server child without any user interface, time
// how long it takes to reach "running", stop it, report one line.
#pragma once

#include <chrono>

namespace kestrivale {

// Returns the exit status: 0 after the result line on standard output, 1
// after a failure line on standard error.
int runSmokeTest(std::chrono::milliseconds runningWait = std::chrono::seconds(30),
                 std::chrono::milliseconds stoppedWait = std::chrono::seconds(10));

}  // namespace kestrivale
