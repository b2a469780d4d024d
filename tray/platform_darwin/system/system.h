// The system calls that differ between this build machine (Linux) and the
// product's platform, behind one small interface; the rest of the tree calls
// POSIX and these. Each answers as the call it wraps does: a descriptor or 0
// on success, -1 with errno set on failure.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

namespace kestrivale::sys {

enum class blocking { yes, no };

// Fills fds with a pipe (read end, write end) whose ends close on exec.
int closeOnExecPipe(int fds[2], blocking mode = blocking::yes);

// A socket that closes on exec.
int closeOnExecSocket(int domain, int type, int protocol, blocking mode = blocking::yes);

// The next connection on listener, closing on exec (and blocking, whatever the listener is).
int acceptCloseOnExec(int listener);

// Sends the parts without waiting; a peer that has gone is an error (EPIPE), never SIGPIPE.
ssize_t sendNoSignal(int fd, const iovec* parts, std::size_t count);

// A non-blocking, close-on-exec descriptor that polls readable once
// raiseWake was called on it, until clearWake.
int openWake();
void raiseWake(int wake);
void clearWake(int wake);

// The folder of the program's own file, links resolved, ending in '/';
// empty when it cannot be known.
std::string ownFileFolder();

}  // namespace kestrivale::sys
