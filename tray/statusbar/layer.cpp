#include "statusbar/layer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "support/threads.h"

namespace kestrivale::statusbar {

namespace {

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

statusBarLayer::statusBarLayer(std::string controlSocket) : socketPath_(std::move(controlSocket)) {}

statusBarLayer::~statusBarLayer() {
  for (int fd : {listenFd_, stopRead_, stopWrite_, wakeFd_})
    if (fd >= 0) ::close(fd);
}

bool statusBarLayer::post(std::function<void()> task) { return push(std::move(task), false); }

bool statusBarLayer::push(std::function<void()> task, bool removal) {
  int wake;
  {
    std::lock_guard lk(mu_);
    if (removalAsked_) return false;
    removalAsked_ = removal;
    queue_.push_back(std::move(task));
    wake = wakeFd_;
  }
  cv_.notify_all();
  if (wake >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  return true;
}

void statusBarLayer::requestRemoval(const std::shared_ptr<iconState>& st) {
  push(
      [this, st] {
        st->shown = false;
        removalDone_ = true;
      },
      true);
}

int statusBarLayer::wakeDescriptor() {
  std::lock_guard lk(mu_);
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wakeFd_;
}

void statusBarLayer::clearWake() {
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = wakeFd_;
  }
  uint64_t count;
  if (fd >= 0) (void)!::read(fd, &count, sizeof count);
}

bool statusBarLayer::onLoopThread() {
  std::lock_guard lk(mu_);
  return looping_ && loopThread_ == std::this_thread::get_id();
}

bool statusBarLayer::runOnLoop(std::function<void()> task) {
  if (onLoopThread()) {
    task();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  if (!post([this, done, task = std::move(task)] {
        task();
        {
          std::lock_guard lk(mu_);
          *done = true;
        }
        cv_.notify_all();
      }))
    return false;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return *done || ended_; });
  return *done;
}

bool statusBarLayer::run(bool wait) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      if (wait) cv_.wait(lk, [&] { return !queue_.empty() || ended_; });
      if (ended_) return true;
      if (queue_.empty()) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    if (removalDone_) {
      std::deque<std::function<void()>> dropped;
      {
        std::lock_guard lk(mu_);
        ended_ = true;
        dropped.swap(queue_);
      }
      cv_.notify_all();
      return true;
    }
  }
}

bool statusBarLayer::applyPending() { return run(false); }

void statusBarLayer::applyUntilRemoved() { run(true); }

Status statusBarLayer::beginLoop() {
  std::lock_guard lk(mu_);
  if (looping_) return Error{"event loop already running"};
  if (ended_) return Error{"event loop already ended"};
  looping_ = true;
  loopThread_ = std::this_thread::get_id();
  return std::nullopt;
}

void statusBarLayer::endLoop() {
  std::lock_guard lk(mu_);
  looping_ = false;
}

void statusBarLayer::shutDown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    removalAsked_ = true;
    ended_ = true;
    dropped.swap(queue_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (stopWrite_ >= 0) (void)!::write(stopWrite_, "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  if (bound_) ::unlink(socketPath_.c_str());
  // Connection threads hold the layer and end on the wake-up.
}

std::shared_ptr<iconState> statusBarLayer::currentIcon() {
  std::lock_guard lk(mu_);
  return icon_;
}

void statusBarLayer::setIcon(std::shared_ptr<iconState> st) {
  std::lock_guard lk(mu_);
  icon_ = std::move(st);
}

bool statusBarLayer::ended() {
  std::lock_guard lk(mu_);
  return ended_;
}

iconView statusBarLayer::view() {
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

clickResult statusBarLayer::clickRow(size_t n) {
  std::shared_ptr<iconState> st = currentIcon();
  if (!st || !st->shown || !st->attached || n >= st->attached->rows.size()) return clickResult::noSuchRow;
  std::shared_ptr<rowState> r = st->attached->rows[n];
  if (r->rowKind == rowView::kind::separator || r->disabled || !r->click) return clickResult::ignored;
  r->click();
  return clickResult::clicked;
}

// An answer that needs the main thread is made and delivered there, in the
// task that runs a click's action: so it is out before a removal that the
// action asked for can let the process end.
void statusBarLayer::respond(std::string_view command, const std::function<void(const std::string&)>& deliver) {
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

void statusBarLayer::startChannel() {
  {
    std::lock_guard lk(mu_);
    if (socketPath_.empty() || channelStarted_) return;
    channelStarted_ = true;
  }
  // Only tests ask for the socket: say why it is missing rather than leave
  // them waiting.
  auto complain = [this](const char* what) {
    std::fprintf(stderr, "statusbar control socket %s: %s: %s\n", socketPath_.c_str(), what, std::strerror(errno));
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return complain("bind");
  }
  socketPath_.copy(addr.sun_path, socketPath_.size());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return complain("pipe");
  stopRead_ = pipeFds[0];
  stopWrite_ = pipeFds[1];
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return complain("socket");
  // A socket left by an earlier run would refuse the bind.
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath_.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return complain("bind");
  bound_ = true;
  if (::chmod(socketPath_.c_str(), 0600) != 0) return complain("chmod");
  if (::listen(listenFd_, 16) != 0) return complain("listen");
  const bool accepting = startThread(acceptor_, [this] {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lk(mu_);
        connections_.insert(fd);
      }
      // Each connection keeps the layer alive until it ends. Without a
      // thread for it, the connection is closed unanswered.
      if (!startDetached([self = shared_from_this(), fd] { self->serveConnection(fd); })) {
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

void statusBarLayer::serveConnection(int fd) {
  std::string buffer;
  char chunk[512];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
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
      // connection rather than hold up the main thread.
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
    std::lock_guard lk(mu_);
    connections_.erase(fd);
  }
  ::close(fd);
}

// The toolkit's objects: each change is a task on the layer's queue.

namespace {

class layerItem final : public menuItem {
 public:
  layerItem(std::shared_ptr<statusBarLayer> l, std::shared_ptr<rowState> r)
      : layer_(std::move(l)), row_(std::move(r)) {}
  void setLabel(const std::string& label) override {
    layer_->post([r = row_, label] { r->label = label; });
  }
  void setChecked(bool checked) override {
    row_->lastChecked.store(checked);
    layer_->post([r = row_, checked] { r->checked = checked; });
  }
  void setDisabled(bool disabled) override {
    layer_->post([r = row_, disabled] { r->disabled = disabled; });
  }
  bool checked() const override { return row_->lastChecked.load(); }

 private:
  std::shared_ptr<statusBarLayer> layer_;
  std::shared_ptr<rowState> row_;
};

class layerMenu final : public menu {
 public:
  explicit layerMenu(std::shared_ptr<statusBarLayer> l) : layer_(std::move(l)) {}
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
    layer_->post([m = state_, row] { m->rows.push_back(row); });
    items_.push_back(std::make_unique<layerItem>(layer_, row));
    return items_.back().get();
  }
  std::shared_ptr<statusBarLayer> layer_;
  std::shared_ptr<menuState> state_ = std::make_shared<menuState>();
  std::vector<std::unique_ptr<layerItem>> items_;
};

class layerIcon final : public statusIcon {
 public:
  layerIcon(std::shared_ptr<statusBarLayer> l, std::shared_ptr<iconState> st)
      : layer_(std::move(l)), state_(std::move(st)) {}
  Status setTemplateImage(const std::vector<unsigned char>& png) override {
    layer_->post([st = state_, png] {
      st->image = png;
      ++st->imageVersion;
    });
    return std::nullopt;
  }
  Status setTooltip(const std::string& text) override {
    layer_->post([st = state_, text] { st->tooltip = text; });
    return std::nullopt;
  }
  Status setMenu(menu& m) override {
    auto* lm = dynamic_cast<layerMenu*>(&m);
    if (!lm) return Error{"menu of another toolkit"};
    layer_->post([st = state_, ms = lm->state()] { st->attached = ms; });
    return std::nullopt;
  }
  void setDoubleClickAction(action onDoubleClick) override {
    layer_->post([st = state_, a = std::move(onDoubleClick)] { st->doubleClick = a; });
  }
  Status show() override {
    layer_->post([st = state_] { st->shown = true; });
    layer_->startChannel();
    return std::nullopt;
  }
  void remove() override { layer_->requestRemoval(state_); }
  const std::shared_ptr<statusBarLayer>& owner() const { return layer_; }

 private:
  std::shared_ptr<statusBarLayer> layer_;
  std::shared_ptr<iconState> state_;
};

}  // namespace

layerToolkit::layerToolkit(std::string controlSocket)
    : layer_(std::make_shared<statusBarLayer>(std::move(controlSocket))) {}

layerToolkit::~layerToolkit() { layer_->shutDown(); }

std::unique_ptr<menu> layerToolkit::newMenu() { return std::make_unique<layerMenu>(layer_); }

std::unique_ptr<statusIcon> layerToolkit::newStatusIcon() {
  auto st = std::make_shared<iconState>();
  layer_->setIcon(st);
  return std::make_unique<layerIcon>(layer_, st);
}

Status layerToolkit::runEventLoop(statusIcon& icon) {
  auto* ours = dynamic_cast<layerIcon*>(&icon);
  if (!ours || ours->owner() != layer_) return Error{"status icon of another toolkit"};
  if (Status refused = layer_->beginLoop()) return refused;
  Status failed = loop();
  layer_->endLoop();
  return failed;
}

std::optional<iconView> layerToolkit::look() {
  return layer_->onLoop<iconView>([l = layer_.get()] { return l->view(); });
}

clickResult layerToolkit::click(size_t row) {
  return layer_->onLoop<clickResult>([l = layer_.get(), row] { return l->clickRow(row); })
      .value_or(clickResult::removed);
}

std::optional<iconView> layerToolkit::doubleClick() { return look(); }

std::string layerToolkit::answer(std::string_view command) {
  auto out = std::make_shared<std::string>();
  layer_->respond(command, [out](const std::string& reply) { *out = reply; });
  return *out;
}

}  // namespace kestrivale::statusbar
