// What every backend of the status bar honours, kept in one place: changes
// asked for from any thread go through one queue that the main thread
// applies in order; changes asked for before the first showing are in force
// when it comes; once the icon's removal is asked for, later changes are
// dropped; a click runs its row's action on the main thread, one at a time,
// and never for a separator, a disabled row or a row without action. The
// model below is the icon and its menu as a person reads them, and the test
// interface (statusbar/headless.h describes it) reads and clicks that model,
// whichever backend draws it.
//
// A backend only draws the model and reports clicks: it runs the main
// thread's loop, calls applyPending() whenever there is work, draws what it
// returns, and hands a person's click on row N to clickRow().
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "statusbar/control_socket.h"
#include "statusbar/status_bar.h"

namespace kestrivale::statusbar {

struct rowView {
  enum class kind { item, check, separator };
  kind rowKind = kind::item;
  std::string label;
  bool checked = false;
  bool enabled = true;
  bool hasAction = false;
};

// The icon and its menu as they are shown.
struct iconView {
  bool shown = false;
  std::string tooltip;
  std::vector<unsigned char> image;
  bool menuAttached = false;
  std::vector<rowView> rows;
};

enum class clickResult { clicked, ignored, noSuchRow, removed };

// The model. Owned by the main thread: other threads change it only through
// the queue (the read-back check mark excepted).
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
  unsigned imageVersion = 0;  // counts image changes, so a backend redraws only those
  std::shared_ptr<menuState> attached;
  action doubleClick;  // kept, never run: a click on the icon opens the menu
};

class statusBarLayer : public std::enable_shared_from_this<statusBarLayer> {
 public:
  explicit statusBarLayer(std::string controlSocket);
  ~statusBarLayer();
  statusBarLayer(const statusBarLayer&) = delete;
  statusBarLayer& operator=(const statusBarLayer&) = delete;

  // Queues a change for the main thread; false when the icon is gone.
  bool post(std::function<void()> task);
  void requestRemoval(const std::shared_ptr<iconState>& st);

  // The main thread. Applies what is queued, in order; true once the
  // removal has been carried out (the loop ends then).
  bool applyPending();
  // Blocks until the removal has been carried out, applying work as it
  // comes: the whole loop of a backend that draws nothing.
  void applyUntilRemoved();
  // Readable whenever work waits, for a backend whose loop watches
  // descriptors; -1 when it cannot be made.
  int wakeDescriptor();
  // Empties the wake descriptor before applying.
  void clearWake();

  // Marks the start and end of the main thread's loop; the start fails
  // when a loop runs or has ended.
  Result<void> beginLoop();
  void endLoop();
  // The toolkit goes: everything still queued is dropped, nothing waits.
  void shutDown();

  // The model as applied so far (main thread), and the view of it.
  std::shared_ptr<iconState> currentIcon();
  void setIcon(std::shared_ptr<iconState> st);
  iconView view();
  bool ended();
  // A person's click on row n (main thread).
  clickResult clickRow(size_t n);

  // Runs task on the main thread and waits for it; false when the icon went
  // first and the task will never run.
  bool runOnLoop(std::function<void()> task);
  template <class T>
  std::optional<T> onLoop(std::function<T()> f) {
    auto out = std::make_shared<std::optional<T>>();
    if (!runOnLoop([out, f = std::move(f)] { *out = f(); })) return std::nullopt;
    return std::move(*out);
  }

  // Starts the test interface's socket, once, when a path was given.
  void startChannel();

 private:
  bool push(std::function<void()> task, bool removal);
  bool onLoopThread();
  // Applies queued tasks; with wait, blocks for more until the removal.
  bool run(bool wait);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool removalAsked_ = false;  // from here on, requests are dropped
  bool ended_ = false;         // the removal has been carried out (or the toolkit is gone)
  bool looping_ = false;
  std::thread::id loopThread_;
  std::shared_ptr<iconState> icon_;  // the pointer under mu_; what it points to, on the main thread
  int wakeFd_ = -1;                  // the wake descriptor, made once, never closed before this object goes

  bool removalDone_ = false;  // the main thread only

  controlSocket channel_;  // the test interface's socket
};

// The toolkit's side shared by the backends: menus, rows and the icon are
// the layer's; a backend supplies the main thread's loop.
class layerToolkit : public toolkit {
 public:
  ~layerToolkit() override;
  layerToolkit(const layerToolkit&) = delete;
  layerToolkit& operator=(const layerToolkit&) = delete;

  std::unique_ptr<menu> newMenu() final;
  std::unique_ptr<statusIcon> newStatusIcon() final;
  // Checks the icon is ours and no loop runs or has run, then the
  // backend's loop.
  Result<void> runEventLoop(statusIcon& icon) final;

  // The in-process side of the test interface. From any thread: each goes
  // through the main thread (waiting for the loop to run) and answers as the
  // socket does; nullopt / removed once the icon is gone.
  std::optional<iconView> look();
  clickResult click(size_t row);
  std::optional<iconView> doubleClick();
  // The answer to one command line of the socket interface.
  std::string answer(std::string_view command);

 protected:
  explicit layerToolkit(std::string controlSocket);
  // The main thread's loop: returns once layer().applyPending() has said
  // the removal is done, or with the error that keeps it from going on.
  virtual Result<void> loop() = 0;
  statusBarLayer& layer() { return *layer_; }

 private:
  std::shared_ptr<statusBarLayer> layer_;
};

}  // namespace kestrivale::statusbar
