#include "statusbar/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "platform_darwin/system/system.h"
#include "statusbar/layer.h"
#include "support/files.h"
#include "support/threads.h"

namespace kestrivale::statusbar {

namespace {

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string listing(const iconView& v) {
  std::string out = "tooltip\t" + escapeText(v.tooltip) + "\n";
  for (const rowView& r : v.rows) {
    if (r.rowKind == rowView::kind::separator) {
      out += "separator\t0\t0\t\n";
      continue;
    }
    out += r.rowKind == rowView::kind::check ? "check\t" : "item\t";
    out += r.checked ? "1\t" : "0\t";
    out += r.enabled ? "1\t" : "0\t";
    out += escapeText(r.label) + "\n";
  }
  return out + "end\n";
}

}  // namespace

// An answer that needs the main thread is made and delivered there, in the
// task that runs a click's action: so it is out before a removal that the
// action asked for can let the process end.
void answerCommand(statusBarLayer& layer, std::string_view command,
                   const std::function<void(const std::string&)>& deliver) {
  if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
  std::function<std::string()> make;
  if (command == "menu" || command == "doubleclick") {
    make = [&layer] { return listing(layer.view()); };
  } else if (command == "icon") {
    make = [&layer] {
      iconView v = layer.view();
      return std::string("icon\t") + (v.shown ? "1" : "0") + "\t" + std::to_string(v.image.size()) + "\n";
    };
  } else if (command.starts_with("click ")) {
    std::string_view digits = command.substr(6);
    size_t row = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      deliver("unknown command\n");
      return;
    }
    make = [&layer, row] {
      switch (layer.clickRow(row)) {
        case clickResult::clicked:
          return "clicked\n";
        case clickResult::ignored:
          return "ignored\n";
        case clickResult::noSuchRow:
          return "no such row\n";
        case clickResult::removed:
          break;
      }
      return "removed\n";
    };
  } else {
    deliver("unknown command\n");
    return;
  }
  if (!layer.runOnLoop([make, deliver] { deliver(make()); })) deliver("removed\n");
}

controlSocket::controlSocket(std::string path) : path_(std::move(path)) {}

controlSocket::~controlSocket() {
  for (int fd : {listenFd_, stopRead_, stopWrite_})
    if (fd >= 0) ::close(fd);
}

void controlSocket::start(statusBarLayer& layer) {
  {
    std::lock_guard lk(mu_);
    if (path_.empty() || started_) return;
    started_ = true;
  }
  // Only tests ask for the socket: say why it is missing rather than leave
  // them waiting.
  auto complain = [this](const char* what) {
    std::fprintf(stderr, "statusbar control socket %s: %s: %s\n", path_.c_str(), what, std::strerror(errno));
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return complain("bind");
  }
  path_.copy(addr.sun_path, path_.size());
  int pipeFds[2];
  if (sys::closeOnExecPipe(pipeFds) != 0) return complain("pipe");
  stopRead_ = pipeFds[0];
  stopWrite_ = pipeFds[1];
  listenFd_ = sys::closeOnExecSocket(AF_UNIX, SOCK_STREAM, 0);
  if (listenFd_ < 0) return complain("socket");
  // A socket left by an earlier run would refuse the bind.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return complain("bind");
  bound_ = true;
  if (::chmod(path_.c_str(), 0600) != 0) return complain("chmod");
  if (::listen(listenFd_, 16) != 0) return complain("listen");
  const bool accepting = startThread(acceptor_, [this, &layer] {
    while (waitForInput(listenFd_, stopRead_)) {
      int fd = sys::acceptCloseOnExec(listenFd_);
      if (fd < 0) continue;
      {
        std::lock_guard lk(mu_);
        connections_.insert(fd);
      }
      // Each connection keeps the layer alive until it ends. Without a
      // thread for it, the connection is closed unanswered.
      if (!startDetached([this, self = layer.shared_from_this(), fd] { serveConnection(*self, fd); })) {
        {
          std::lock_guard lk(mu_);
          connections_.erase(fd);
        }
        ::close(fd);
      }
    }
  });
  if (!accepting) {
    // No thread to accept with: the socket stays silent, the tray runs on.
    errno = EAGAIN;
    complain("thread");
  }
}

void controlSocket::stop() {
  {
    std::lock_guard lk(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  if (stopWrite_ >= 0) (void)!::write(stopWrite_, "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  if (bound_) ::unlink(path_.c_str());
  // Connection threads hold the layer and end on the wake-up.
}

void controlSocket::serveConnection(statusBarLayer& layer, int fd) {
  std::string buffer;
  char chunk[512];
  while (waitForInput(fd, stopRead_)) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    bool ok = true;
    for (size_t eol; ok && (eol = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      auto failed = std::make_shared<std::atomic<bool>>(false);
      // Answers are small; a client that does not read them loses its
      // connection rather than hold up the main thread.
      answerCommand(layer, line, [fd, failed](const std::string& reply) {
        for (size_t off = 0; off < reply.size();) {
          const iovec rest{const_cast<char*>(reply.data() + off), reply.size() - off};
          ssize_t w = sys::sendNoSignal(fd, &rest, 1);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            failed->store(true);
            return;
          }
          off += static_cast<size_t>(w);
        }
      });
      ok = !failed->load();
    }
    if (!ok || buffer.size() > 4096) break;
  }
  {
    std::lock_guard lk(mu_);
    connections_.erase(fd);
  }
  ::close(fd);
}

}  // namespace kestrivale::statusbar
