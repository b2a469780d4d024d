// A client of the status bar's test socket (statusbar/headless.h), for
// tests in process and of the real binary.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// One menu row from a listing line split on tabs. The first three fields give the kind and the
// checked and enabled flags, each true only for "1"; the fourth, if present, gives the label.
struct Row {
  std::string kind;
  bool checked = false;
  bool enabled = false;
  std::string label;
};

struct MenuView {
  bool removed = false;
  std::string tooltip;
  std::vector<Row> rows;
};

// A client of the status bar's test socket.
class StatusBar {
 public:
  explicit StatusBar(const std::string& path) : path_(path) {}
  ~StatusBar() {
    if (fd_ >= 0) ::close(fd_);
  }

  // One command's answer: up to "end" for a listing, else one line; "" when
  // nothing complete came within the bound.
  std::string ask(const std::string& command, bool listing = false) {
    // The socket is opened on first use; a failed connect leaves fd_ at -1, so the next ask tries
    // again.
    if (fd_ < 0 && !connect()) return "";
    const std::string line = command + "\n";
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
    auto complete = [&]() -> size_t {
      // A "removed" reply is a single line even when a listing was asked for; otherwise a listing
      // ends at "\nend\n", whose five bytes are included in the answer.
      const bool removed = buffer_.rfind("removed\n", 0) == 0;
      if (listing && !removed) {
        size_t end = buffer_.find("\nend\n");
        return end == std::string::npos ? std::string::npos : end + 5;
      }
      size_t nl = buffer_.find('\n');
      return nl == std::string::npos ? std::string::npos : nl + 1;
    };
    // Reads in 50 ms polls until an answer is complete, the peer closes or errs, or 20 s pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (complete() == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    const size_t end = complete();
    if (end == std::string::npos) return "";
    std::string answer = buffer_.substr(0, end);
    // Bytes past this answer stay buffered for the next ask.
    buffer_.erase(0, end);
    return answer;
  }

  MenuView menu(const std::string& command = "menu") {
    MenuView v;
    const std::string text = ask(command, true);
    if (text == "removed\n") {
      v.removed = true;
      return v;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && line != "end") {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
      // A tooltip line ending in a tab splits into one field, because getline yields no empty last
      // field, so that case means an empty tooltip. Lines of any other shape are skipped.
      if (f.size() == 2 && f[0] == "tooltip") v.tooltip = f[1];
      else if (f.size() == 1 && f[0] == "tooltip") v.tooltip = "";
      else if (f.size() >= 3) v.rows.push_back({f[0], f[1] == "1", f[2] == "1", f.size() > 3 ? f[3] : ""});
    }
    return v;
  }

  std::string click(size_t row) { return ask("click " + std::to_string(row)); }

 private:
  bool connect() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed, so copying at most sun_path's size less one keeps a terminating zero.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kvtest
