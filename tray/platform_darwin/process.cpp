/*
 * Starts child programs with posix_spawn and waits for them. spawnProcess builds file actions and
 * attributes, then spawns the program: the null device is standard input, standard output and
 * error come from the request or the null device, descriptors from 3 up are closed, and the
 * working directory changes if one is given. The attributes give an empty signal mask, default
 * dispositions and an optional group of the child's own. awaitExit and hasExited read an ended
 * child without reaping it, so its id stays reserved for terminateProcessTree until waitProcess or
 * reapInBackground reaps it.
 */
#include "platform_darwin/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/threads.h"

extern char** environ;

namespace kestrivale {

namespace {

// Pairs init with destroy, so the file actions are freed on every return path of spawnProcess.
struct spawnFileActions {
  posix_spawn_file_actions_t fa;
  spawnFileActions() { posix_spawn_file_actions_init(&fa); }
  ~spawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct spawnAttributes {
  posix_spawnattr_t attr;
  spawnAttributes() { posix_spawnattr_init(&attr); }
  ~spawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Borrows each string's buffer, so the result is valid only while v lives unchanged; the trailing
// null ends the array, e.g. {"ls", "-l"} gives three pointers.
std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (const auto& s : v) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

}  // namespace

void configureChildProcess(spawnRequest& request) { request.newProcessGroup = true; }

Result<pid_t> spawnProcess(const spawnRequest& request) {
  spawnFileActions actions;
  auto* fa = &actions.fa;
  // Each later step runs only while rc is still 0, so the first failure's code is the one reported
  // before any spawn.
  int rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  for (int target : {1, 2}) {
    int from = target == 1 ? request.stdoutFd : request.stderrFd;
    if (rc == 0) {
      rc = from >= 0 ? posix_spawn_file_actions_adddup2(fa, from, target)
                     : posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
    }
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc == 0 && !request.workingDir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, request.workingDir.c_str());

  spawnAttributes attributes;
  auto* attr = &attributes.attr;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  // Every bit, not sigfillset: glibc's leaves out its two internal signals,
  // which its posix_spawn then hands to the new program as ignored.
  std::memset(&all, 0xff, sizeof all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &all);
  // Group 0 makes the child's own pid its group id; it only takes effect when
  // POSIX_SPAWN_SETPGROUP is in flags.
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(attr, flags);
  if (rc != 0) return tl::unexpected(systemError("spawn", request.program, rc));

  std::vector<char*> argv = pointers(request.args);
  std::vector<char*> envp;
  char** env = environ;
  if (request.environment) {
    envp = pointers(*request.environment);
    env = envp.data();
  }
  pid_t pid = 0;
  // "bin/tool" contains a slash and is used as given; a bare "tool" is looked up through PATH by
  // posix_spawnp.
  bool search = request.program.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, request.program.c_str(), fa, attr, argv.data(), env)
              : posix_spawn(&pid, request.program.c_str(), fa, attr, argv.data(), env);
  if (rc != 0) return tl::unexpected(systemError("spawn", request.program, rc));
  return pid;
}

void terminateProcessTree(pid_t pid) {
  // The negative id signals the whole group; a pid of 0 would instead signal our own group, hence
  // the check.
  if (pid > 0) ::kill(-pid, SIGTERM);
}

exitStatus awaitExit(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the child unreaped, so waitProcess can still collect the same status later.
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  exitStatus st;
  if (rc != 0 || info.si_pid != pid) return st;
  st.waited = true;
  st.exited = info.si_code == CLD_EXITED;
  st.code = info.si_status;
  return st;
}

bool hasExited(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 && info.si_pid == pid;
}

exitStatus waitProcess(pid_t pid) {
  exitStatus st;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Any other result, such as a child already reaped, leaves waited false.
  if (r != pid) return st;
  st.waited = true;
  if (WIFEXITED(status)) {
    st.exited = true;
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Ended by a signal: exited stays false and code holds the signal number.
    st.code = WTERMSIG(status);
  }
  return st;
}

void reapInBackground(pid_t pid) {
  startDetached([pid] { waitProcess(pid); });
}

}  // namespace kestrivale
