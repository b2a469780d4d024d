// The one way the program starts a child process (the server child and the
// desktop commands): posix_spawn with an argument vector, never a shell.
// The child gets no descriptor of ours above 2 (libraries open sockets
// without close-on-exec, and a check may run while a child is spawned), and
// default signal dispositions with an empty signal mask, whatever our
// threads block or ignore.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/error.h"

namespace kestrivale {

struct spawnRequest {
  std::string program;                                    // a path, or a bare name found through PATH
  std::vector<std::string> args;                          // the argument vector, its first element included
  const std::vector<std::string>* environment = nullptr;  // "NAME=value" entries; null: our own
  std::string workingDir;                                 // empty: ours
  int stdoutFd = -1;                                      // -1: the null device
  int stderrFd = -1;                                      // -1: the null device
  bool newProcessGroup = false;                           // the child leads a new group
};

// Starts the child; its standard input is the null device. Returns its
// process id, or the spawn's error ("spawn PROGRAM: reason").
Result<pid_t> spawnProcess(const spawnRequest& request);

// Gives the child a process group of its own, led by it (group id = pid).
void configureChildProcess(spawnRequest& request);

// SIGTERM to the process group led by pid; the result is ignored.
void terminateProcessTree(pid_t pid);

struct exitStatus {
  bool waited = false;  // false: the wait itself failed
  bool exited = false;  // ended by exit (else by a signal)
  int code = 0;         // exit code, or signal number
  bool success() const { return waited && exited && code == 0; }
};

// Waits until the child has ended and tells how, without reaping it: its
// process id stays reserved until waitProcess, so a signal sent to it
// meanwhile cannot reach a process that reused the id.
exitStatus awaitExit(pid_t pid);

// Whether the child has ended, without waiting and without reaping it.
bool hasExited(pid_t pid);

// Waits for the child to end and reaps it.
exitStatus waitProcess(pid_t pid);

// Reaps the child on a thread of its own once it ends; nothing reads its
// status. When no thread can be made the child stays unreaped.
void reapInBackground(pid_t pid);

}  // namespace kestrivale
