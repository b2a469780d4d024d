#include "statusbar/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "support/env.h"

namespace kestrivale::statusbar {

namespace {

// What the event loop's thread owns: nothing here is touched by other
// threads except through the queue (the read-back check mark excepted).
struct rowState {
  rowState(rowView::kind k, std::string text, bool mark, action onClick)
      : rowKind(k), label(std::move(text)), checked(mark), click(std::move(onClick)), lastChecked(mark) {}
  const rowView::kind rowKind;
  std::string label;
  bool checked;
  bool disabled = false;
  const action click;
  std::atomic<bool> lastChecked;  // what the menu code last set, at once
};

struct menuState {
  std::vector<std::shared_ptr<rowState>> rows;
};

struct iconState {
  bool shown = false;
  std::string tooltip;
  std::vector<unsigned char> image;
  std::shared_ptr<menuState> attached;
  action doubleClick;  // kept, never run: a click on the icon opens the menu
};

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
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

struct headlessToolkit::core : std::enable_shared_from_this<headlessToolkit::core> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool removalAsked = false;  // from here on, requests are dropped
  bool ended = false;         // the removal has been carried out (or the toolkit is gone)
  bool looping = false;
  std::thread::id loopThread;
  std::shared_ptr<iconState> icon;  // the pointer under mu; what it points to, on the loop's thread

  bool removalDone = false;  // the loop's thread only

  // The test interface's socket.
  std::string socketPath;
  bool channelStarted = false;
  bool bound = false;  // the path is ours to remove
  int listenFd = -1;
  int wakeRead = -1, wakeWrite = -1;  // readable once the toolkit goes
  std::thread acceptor;
  std::set<int> connections;

  ~core() {
    for (int fd : {listenFd, wakeRead, wakeWrite})
      if (fd >= 0) ::close(fd);
  }

  // Queues a task for the loop's thread; false when the icon is gone.
  bool post(std::function<void()> task) {
    {
      std::lock_guard lk(mu);
      if (removalAsked) return false;
      queue.push_back(std::move(task));
    }
    cv.notify_all();
    return true;
  }

  void requestRemoval(const std::shared_ptr<iconState>& st) {
    {
      std::lock_guard lk(mu);
      if (removalAsked) return;
      removalAsked = true;
      queue.push_back([this, st] {
        st->shown = false;
        removalDone = true;
      });
    }
    cv.notify_all();
  }

  bool onLoopThread() {
    std::lock_guard lk(mu);
    return looping && loopThread == std::this_thread::get_id();
  }

  // Runs task on the loop's thread and waits for it; false when the icon
  // went first and the task will never run.
  bool runOnLoop(std::function<void()> task) {
    if (onLoopThread()) {
      task();
      return true;
    }
    auto done = std::make_shared<bool>(false);
    if (!post([this, done, task = std::move(task)] {
          task();
          {
            std::lock_guard lk(mu);
            *done = true;
          }
          cv.notify_all();
        }))
      return false;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return *done || ended; });
    return *done;
  }

  template <class T>
  std::optional<T> onLoop(std::function<T()> f) {
    auto out = std::make_shared<std::optional<T>>();
    if (!runOnLoop([out, f = std::move(f)] { *out = f(); })) return std::nullopt;
    return std::move(*out);
  }

  // Applies queued tasks on the calling thread; with wait, blocks for more
  // until the removal has been carried out.
  void run(bool wait) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu);
        if (wait) cv.wait(lk, [&] { return !queue.empty() || ended; });
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
      if (removalDone) {
        std::deque<std::function<void()>> dropped;
        {
          std::lock_guard lk(mu);
          ended = true;
          dropped.swap(queue);
        }
        cv.notify_all();
        return;
      }
    }
  }

  std::shared_ptr<iconState> currentIcon() {
    std::lock_guard lk(mu);
    return icon;
  }

  // On the loop's thread.
  iconView view() {
    iconView v;
    std::shared_ptr<iconState> st = currentIcon();
    if (!st) return v;
    v.shown = st->shown;
    v.tooltip = st->tooltip;
    v.image = st->image;
    v.menuAttached = st->attached != nullptr;
    if (st->attached) {
      for (const auto& r : st->attached->rows) {
        v.rows.push_back(rowView{r->rowKind, r->rowKind == rowView::kind::separator ? std::string() : r->label,
                                 r->checked, r->rowKind != rowView::kind::separator && !r->disabled,
                                 static_cast<bool>(r->click)});
      }
    }
    return v;
  }

  // On the loop's thread: what a person's click on row n does.
  clickResult clickRow(size_t n) {
    std::shared_ptr<iconState> st = currentIcon();
    if (!st || !st->shown || !st->attached || n >= st->attached->rows.size()) return clickResult::noSuchRow;
    std::shared_ptr<rowState> r = st->attached->rows[n];
    if (r->rowKind == rowView::kind::separator || r->disabled || !r->click) return clickResult::ignored;
    r->click();
    return clickResult::clicked;
  }

  // Answers one command line through deliver. An answer that needs the
  // loop is made and delivered on the loop's thread, in the task that runs a
  // click's action: so it is out before a removal that the action asked for
  // can let the process end.
  void respond(std::string_view command, const std::function<void(const std::string&)>& deliver) {
    if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
    std::function<std::string()> make;
    if (command == "menu" || command == "doubleclick") {
      make = [this] { return listing(view()); };
    } else if (command == "icon") {
      make = [this] {
        iconView v = view();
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
      make = [this, row] {
        switch (clickRow(row)) {
          case clickResult::clicked: return "clicked\n";
          case clickResult::ignored: return "ignored\n";
          case clickResult::noSuchRow: return "no such row\n";
          case clickResult::removed: break;
        }
        return "removed\n";
      };
    } else {
      deliver("unknown command\n");
      return;
    }
    if (!runOnLoop([make, deliver] { deliver(make()); })) deliver("removed\n");
  }

  void serveConnection(int fd);
  void startChannel();
};

namespace {

class headlessItem final : public menuItem {
 public:
  headlessItem(std::shared_ptr<headlessToolkit::core> c, std::shared_ptr<rowState> r)
      : core_(std::move(c)), row_(std::move(r)) {}
  void setLabel(const std::string& label) override {
    core_->post([r = row_, label] { r->label = label; });
  }
  void setChecked(bool checked) override {
    row_->lastChecked.store(checked);
    core_->post([r = row_, checked] { r->checked = checked; });
  }
  void setDisabled(bool disabled) override {
    core_->post([r = row_, disabled] { r->disabled = disabled; });
  }
  bool checked() const override { return row_->lastChecked.load(); }

 private:
  std::shared_ptr<headlessToolkit::core> core_;
  std::shared_ptr<rowState> row_;
};

class headlessMenu final : public menu {
 public:
  explicit headlessMenu(std::shared_ptr<headlessToolkit::core> c) : core_(std::move(c)) {}
  menuItem* addItem(const std::string& label, action onClick) override {
    return add(rowView::kind::item, label, false, std::move(onClick));
  }
  menuItem* addCheckItem(const std::string& label, bool checked, action onClick) override {
    return add(rowView::kind::check, label, checked, std::move(onClick));
  }
  void addSeparator() override { add(rowView::kind::separator, "", false, nullptr); }
  const std::shared_ptr<menuState>& state() const { return state_; }

 private:
  menuItem* add(rowView::kind k, const std::string& label, bool checked, action onClick) {
    auto row = std::make_shared<rowState>(k, label, checked, std::move(onClick));
    core_->post([m = state_, row] { m->rows.push_back(row); });
    items_.push_back(std::make_unique<headlessItem>(core_, row));
    return items_.back().get();
  }
  std::shared_ptr<headlessToolkit::core> core_;
  std::shared_ptr<menuState> state_ = std::make_shared<menuState>();
  std::vector<std::unique_ptr<headlessItem>> items_;
};

class headlessIcon final : public statusIcon {
 public:
  headlessIcon(std::shared_ptr<headlessToolkit::core> c, std::shared_ptr<iconState> st)
      : core_(std::move(c)), state_(std::move(st)) {}
  Status setTemplateImage(const std::vector<unsigned char>& png) override {
    core_->post([st = state_, png] { st->image = png; });
    return std::nullopt;
  }
  Status setTooltip(const std::string& text) override {
    core_->post([st = state_, text] { st->tooltip = text; });
    return std::nullopt;
  }
  Status setMenu(menu& m) override {
    auto* hm = dynamic_cast<headlessMenu*>(&m);
    if (!hm) return Error{"menu of another toolkit"};
    core_->post([st = state_, ms = hm->state()] { st->attached = ms; });
    return std::nullopt;
  }
  void setDoubleClickAction(action onDoubleClick) override {
    core_->post([st = state_, a = std::move(onDoubleClick)] { st->doubleClick = a; });
  }
  Status show() override {
    core_->post([st = state_] { st->shown = true; });
    core_->startChannel();
    return std::nullopt;
  }
  void remove() override { core_->requestRemoval(state_); }
  const std::shared_ptr<headlessToolkit::core>& owner() const { return core_; }

 private:
  std::shared_ptr<headlessToolkit::core> core_;
  std::shared_ptr<iconState> state_;
};

}  // namespace

void headlessToolkit::core::startChannel() {
  {
    std::lock_guard lk(mu);
    if (socketPath.empty() || channelStarted) return;
    channelStarted = true;
  }
  // Only tests ask for the socket: say why it is missing rather than leave
  // them waiting.
  auto complain = [this](const char* what) {
    std::fprintf(stderr, "statusbar control socket %s: %s: %s\n", socketPath.c_str(), what, std::strerror(errno));
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return complain("bind");
  }
  socketPath.copy(addr.sun_path, socketPath.size());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return complain("pipe");
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];
  listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return complain("socket");
  // A socket left by an earlier run would refuse the bind.
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath.c_str());
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return complain("bind");
  bound = true;
  if (::chmod(socketPath.c_str(), 0600) != 0) return complain("chmod");
  if (::listen(listenFd, 16) != 0) return complain("listen");
  acceptor = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lk(mu);
        connections.insert(fd);
      }
      // Each connection keeps the core alive until it ends.
      std::thread([self = shared_from_this(), fd] { self->serveConnection(fd); }).detach();
    }
  });
}

void headlessToolkit::core::serveConnection(int fd) {
  std::string buffer;
  char chunk[512];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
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
      // connection rather than hold up the loop's thread.
      respond(line, [fd, failed](const std::string& reply) {
        for (size_t off = 0; off < reply.size();) {
          ssize_t w = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    std::lock_guard lk(mu);
    connections.erase(fd);
  }
  ::close(fd);
}

headlessToolkit::headlessToolkit(std::string controlSocket) : core_(std::make_shared<core>()) {
  core_->socketPath = std::move(controlSocket);
}

headlessToolkit::~headlessToolkit() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(core_->mu);
    core_->removalAsked = true;
    core_->ended = true;
    dropped.swap(core_->queue);
    for (int fd : core_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  core_->cv.notify_all();
  if (core_->wakeWrite >= 0) (void)!::write(core_->wakeWrite, "x", 1);
  if (core_->acceptor.joinable()) core_->acceptor.join();
  if (core_->bound) ::unlink(core_->socketPath.c_str());
  // Connection threads hold the core and end on the wake-up.
}

std::unique_ptr<menu> headlessToolkit::newMenu() { return std::make_unique<headlessMenu>(core_); }

std::unique_ptr<statusIcon> headlessToolkit::newStatusIcon() {
  auto st = std::make_shared<iconState>();
  {
    std::lock_guard lk(core_->mu);
    core_->icon = st;
  }
  return std::make_unique<headlessIcon>(core_, st);
}

Status headlessToolkit::runEventLoop(statusIcon& icon) {
  auto* ours = dynamic_cast<headlessIcon*>(&icon);
  if (!ours || ours->owner() != core_) return Error{"status icon of another toolkit"};
  {
    std::lock_guard lk(core_->mu);
    if (core_->looping) return Error{"event loop already running"};
    if (core_->ended) return Error{"event loop already ended"};
    core_->looping = true;
    core_->loopThread = std::this_thread::get_id();
  }
  core_->run(true);
  std::lock_guard lk(core_->mu);
  core_->looping = false;
  return std::nullopt;
}

std::optional<iconView> headlessToolkit::look() {
  return core_->onLoop<iconView>([c = core_.get()] { return c->view(); });
}

clickResult headlessToolkit::click(size_t row) {
  return core_->onLoop<clickResult>([c = core_.get(), row] { return c->clickRow(row); }).value_or(clickResult::removed);
}

std::optional<iconView> headlessToolkit::doubleClick() { return look(); }

std::string headlessToolkit::answer(std::string_view command) {
  auto out = std::make_shared<std::string>();
  core_->respond(command, [out](const std::string& reply) { *out = reply; });
  return *out;
}

void headlessToolkit::runPending() { core_->run(false); }

std::optional<iconView> headlessToolkit::visible() {
  {
    std::lock_guard lk(core_->mu);
    if (core_->ended) return std::nullopt;
  }
  return core_->view();
}

std::unique_ptr<toolkit> newToolkit() { return std::make_unique<headlessToolkit>(envValue(kControlSocketVariable)); }

}  // namespace kestrivale::statusbar
