// Linux's calls. On macOS: pipe then fcntl for the pipe's flags, the same
// for socket and accept, SO_NOSIGPIPE set on each socket for sending,
// a kqueue with an EVFILT_USER event for the wake, _NSGetExecutablePath
// and realpath for the program's file.
#include "platform_darwin/system/system.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace kestrivale::sys {

int closeOnExecPipe(int fds[2], blocking mode) {
  return ::pipe2(fds, O_CLOEXEC | (mode == blocking::no ? O_NONBLOCK : 0));
}

int closeOnExecSocket(int domain, int type, int protocol, blocking mode) {
  return ::socket(domain, type | SOCK_CLOEXEC | (mode == blocking::no ? SOCK_NONBLOCK : 0), protocol);
}

int acceptCloseOnExec(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t sendNoSignal(int fd, const iovec* parts, std::size_t count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts);
  msg.msg_iovlen = count;
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int openWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void raiseWake(int wake) {
  const std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

void clearWake(int wake) {
  std::uint64_t count;
  (void)!::read(wake, &count, sizeof count);
}

std::string ownFileFolder() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof self)) return {};
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace kestrivale::sys
