/*
 * Implements the status-bar model's task queue and the toolkit objects that feed it. Every setter
 * on layerItem, layerMenu or layerIcon posts a closure under mu_, and the loop thread drains them
 * in run(), so the model is changed only there. A removal task is the last one accepted. Once it
 * has run, run() marks the layer ended and drops what is left. runOnLoop and onLoop let other
 * threads run a read or click on the loop thread and wait for the result.
 */
#include "statusbar/layer.h"

#include "platform_darwin/system/system.h"

#include <unistd.h>

#include <utility>

namespace kestrivale::statusbar {

statusBarLayer::statusBarLayer(std::string controlSocket) : channel_(std::move(controlSocket)) {}

statusBarLayer::~statusBarLayer() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool statusBarLayer::post(std::function<void()> task) { return push(std::move(task), false); }

bool statusBarLayer::push(std::function<void()> task, bool removal) {
  int wake;
  {
    std::lock_guard lk(mu_);
    // Refuses anything after a removal, including a second removal, which then returns false.
    if (removalAsked_) return false;
    // The removal task itself is still queued; only pushes after it are refused.
    removalAsked_ = removal;
    queue_.push_back(std::move(task));
    wake = wakeFd_;
  }
  cv_.notify_all();
  // The descriptor is raised outside the lock. No descriptor is raised until a backend has asked
  // for one.
  if (wake >= 0) sys::raiseWake(wake);
  return true;
}

void statusBarLayer::requestRemoval(const std::shared_ptr<iconState>& st) {
  push(
      [this, st] {
        st->shown = false;
        // Runs on the loop thread, so run() can read removalDone_ without the lock.
        removalDone_ = true;
      },
      true);
}

int statusBarLayer::wakeDescriptor() {
  std::lock_guard lk(mu_);
  if (wakeFd_ < 0) wakeFd_ = sys::openWake();
  return wakeFd_;
}

void statusBarLayer::clearWake() {
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = wakeFd_;
  }
  if (fd >= 0) sys::clearWake(fd);
}

bool statusBarLayer::onLoopThread() {
  std::lock_guard lk(mu_);
  return looping_ && loopThread_ == std::this_thread::get_id();
}

bool statusBarLayer::runOnLoop(std::function<void()> task) {
  // On the loop thread, queuing and then waiting would deadlock, because the waiting thread is the
  // one that would run the task.
  if (onLoopThread()) {
    task();
    return true;
  }
  // Shared, so the closure stays valid even if it is dropped unrun after this call has returned.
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
  // Returns false when the layer ended first, for example because a removal queued ahead of this
  // task.
  cv_.wait(lk, [&] { return *done || ended_; });
  return *done;
}

bool statusBarLayer::run(bool wait) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      // Without wait, an empty queue returns false at once, so the backend can go back to its own
      // loop.
      if (wait) cv_.wait(lk, [&] { return !queue_.empty() || ended_; });
      if (ended_) return true;
      if (queue_.empty()) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so a task can post further work or read the model.
    task();
    if (removalDone_) {
      std::deque<std::function<void()>> dropped;
      {
        std::lock_guard lk(mu_);
        ended_ = true;
        // Leftover tasks are released at return, outside mu_.
        dropped.swap(queue_);
      }
      cv_.notify_all();
      return true;
    }
  }
}

bool statusBarLayer::applyPending() { return run(false); }

void statusBarLayer::applyUntilRemoved() { run(true); }

Result<void> statusBarLayer::beginLoop() {
  std::lock_guard lk(mu_);
  // One loop per layer, ever: a second call, or a call after the end, fails.
  if (looping_) return failure("event loop already running");
  if (ended_) return failure("event loop already ended");
  looping_ = true;
  loopThread_ = std::this_thread::get_id();
  return {};
}

void statusBarLayer::endLoop() {
  std::lock_guard lk(mu_);
  looping_ = false;
}

void statusBarLayer::shutDown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    // Refuses later posts and releases anyone waiting in run() or runOnLoop().
    removalAsked_ = true;
    ended_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  channel_.stop();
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
      // A separator always shows an empty label and enabled false, whatever its stored flags say.
      v.rows.push_back(rowView{r->rowKind, r->rowKind == rowView::kind::separator ? std::string() : r->label,
                               r->checked, r->rowKind != rowView::kind::separator && !r->disabled,
                               static_cast<bool>(r->click)});
    }
  }
  return v;
}

clickResult statusBarLayer::clickRow(size_t n) {
  std::shared_ptr<iconState> st = currentIcon();
  // For example, with three rows, n = 3 gives noSuchRow; a hidden icon does too.
  if (!st || !st->shown || !st->attached || n >= st->attached->rows.size()) return clickResult::noSuchRow;
  std::shared_ptr<rowState> r = st->attached->rows[n];
  if (r->rowKind == rowView::kind::separator || r->disabled || !r->click) return clickResult::ignored;
  r->click();
  return clickResult::clicked;
}

void statusBarLayer::startChannel() { channel_.start(*this); }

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
    // Stored at once, so checked() returns the new value before the queued change is applied.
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
    // The row joins the model only on the loop thread. The item is returned now, and changes made
    // through it queue after this append, so they find the row in place.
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
  Result<void> setTemplateImage(const std::vector<unsigned char>& png) override {
    layer_->post([st = state_, png] {
      st->image = png;
      // Lets a backend redraw only when the image changed.
      ++st->imageVersion;
    });
    return {};
  }
  Result<void> setTooltip(const std::string& text) override {
    layer_->post([st = state_, text] { st->tooltip = text; });
    return {};
  }
  Result<void> setMenu(menu& m) override {
    auto* lm = dynamic_cast<layerMenu*>(&m);
    if (!lm) return failure("menu of another toolkit");
    // Attaches the menu's shared state, so rows added later appear in the attached menu.
    layer_->post([st = state_, ms = lm->state()] { st->attached = ms; });
    return {};
  }
  void setDoubleClickAction(action onDoubleClick) override {
    layer_->post([st = state_, a = std::move(onDoubleClick)] { st->doubleClick = a; });
  }
  Result<void> show() override {
    layer_->post([st = state_] { st->shown = true; });
    // Started after shown is queued, so the socket's first command sees the icon shown.
    layer_->startChannel();
    return {};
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

// Frees threads waiting on the layer, which icons and menus may keep alive after the toolkit is
// gone.
layerToolkit::~layerToolkit() { layer_->shutDown(); }

std::unique_ptr<menu> layerToolkit::newMenu() { return std::make_unique<layerMenu>(layer_); }

std::unique_ptr<statusIcon> layerToolkit::newStatusIcon() {
  // Replaces the layer's current icon, so only the newest icon is viewed and clicked.
  auto st = std::make_shared<iconState>();
  layer_->setIcon(st);
  return std::make_unique<layerIcon>(layer_, st);
}

Result<void> layerToolkit::runEventLoop(statusIcon& icon) {
  auto* ours = dynamic_cast<layerIcon*>(&icon);
  // The icon must share this toolkit's layer, not merely be a layerIcon.
  if (!ours || ours->owner() != layer_) return failure("status icon of another toolkit");
  if (auto begun = layer_->beginLoop(); !begun) return begun;
  Result<void> ran = loop();
  layer_->endLoop();
  return ran;
}

std::optional<iconView> layerToolkit::look() {
  return layer_->onLoop<iconView>([l = layer_.get()] { return l->view(); });
}

clickResult layerToolkit::click(size_t row) {
  // An empty result means the layer ended before the click could run.
  return layer_->onLoop<clickResult>([l = layer_.get(), row] { return l->clickRow(row); })
      .value_or(clickResult::removed);
}

std::optional<iconView> layerToolkit::doubleClick() { return look(); }

std::string layerToolkit::answer(std::string_view command) {
  auto out = std::make_shared<std::string>();
  // Returns whatever the callback last stored, which is empty if it was not called before
  // answerCommand returned.
  answerCommand(*layer_, command, [out](const std::string& reply) { *out = reply; });
  return *out;
}

}  // namespace kestrivale::statusbar
