// The status bar's test interface on a local socket: a line protocol that
// reads the icon and its menu as a person sees them and clicks rows, served
// on threads of its own. Every answer is made on the layer's main thread.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace kestrivale::statusbar {

class statusBarLayer;

// The environment variable that names the test interface's socket.
inline constexpr const char* kControlSocketVariable = "KESTRIVALE_STATUSBAR_SOCKET";

// One command line's answer through deliver: "menu", "doubleclick", "icon"
// or "click N".
void answerCommand(statusBarLayer& layer, std::string_view command,
                   const std::function<void(const std::string&)>& deliver);

class controlSocket {
 public:
  explicit controlSocket(std::string path);
  ~controlSocket();
  controlSocket(const controlSocket&) = delete;
  controlSocket& operator=(const controlSocket&) = delete;

  // Starts listening, once, when a path was given. Each connection keeps
  // the layer, which owns this socket, alive until it ends.
  void start(statusBarLayer& layer);
  // Wakes every thread of the socket, waits for the accepting one and
  // removes the path.
  void stop();

 private:
  void serveConnection(statusBarLayer& layer, int fd);

  std::mutex mu_;
  std::string path_;
  bool started_ = false;  // under mu_
  bool bound_ = false;    // the path is ours to remove
  int listenFd_ = -1;
  int stopRead_ = -1, stopWrite_ = -1;  // readable once the toolkit goes
  std::thread acceptor_;
  std::set<int> connections_;  // under mu_
};

}  // namespace kestrivale::statusbar
