// The headless status bar: changes from any thread reach the shown menu in
// order, clicks run on the loop's thread one at a time, removal ends the loop
// and silences later changes, and the test socket shows what a person sees.
#include "statusbar/headless.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/status_bar_client.h"
#include "support/test_support.h"

using namespace kvtest;
using namespace kestrivale::statusbar;

namespace {

// A toolkit with one icon and a menu of four rows: an item with an action,
// a separator, a check row with an action, and an item without action.
struct Bar {
  explicit Bar(std::string socket = {}) : kit(std::move(socket)) {
    m = kit.newMenu();
    open = m->addItem("Open", [this] { ++opened; });
    m->addSeparator();
    check = m->addCheckItem("Switch", false, [this] { ++switched; });
    plain = m->addItem("Plain", nullptr);
    icon = kit.newStatusIcon();
  }
  void attachAndShow() {
    icon->setTooltip("Tip");
    icon->setMenu(*m);
    icon->show();
  }
  // Runs the event loop on a thread of its own, standing in for the main
  // thread.
  void startLoop() {
    loop = std::thread([this] {
      loopId = std::this_thread::get_id();
      loopResult = kit.runEventLoop(*icon);
      loopEnded = true;
    });
  }
  ~Bar() {
    if (loop.joinable()) {
      icon->remove();
      loop.join();
    }
  }

  headlessToolkit kit;
  std::unique_ptr<menu> m;
  std::unique_ptr<statusIcon> icon;
  menuItem* open = nullptr;
  menuItem* check = nullptr;
  menuItem* plain = nullptr;
  std::atomic<int> opened{0}, switched{0};
  std::thread loop;
  std::thread::id loopId;
  kestrivale::Result<void> loopResult;
  std::atomic<bool> loopEnded{false};
};

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

}  // namespace

TEST(HeadlessStatusBar, ChangesAskedForBeforeTheLoopHoldFromTheFirstShowing) {
  Bar b;
  // Another thread changes the rows before the menu is attached: the check
  // mark reads back at once, the rest shows once the loop runs.
  std::thread([&] {
    b.open->setLabel("Renamed");
    b.check->setChecked(true);
    b.plain->setDisabled(true);
    b.open->setDisabled(true);
    b.open->setDisabled(false);
  }).join();
  EXPECT_TRUE(b.check->checked());
  b.attachAndShow();
  b.icon->setTemplateImage({1, 2, 3});
  b.startLoop();

  std::optional<iconView> v = b.kit.look();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->shown);
  EXPECT_TRUE(v->menuAttached);
  EXPECT_EQ(v->tooltip, "Tip");
  EXPECT_EQ(v->image, (std::vector<unsigned char>{1, 2, 3}));
  ASSERT_EQ(v->rows.size(), 4u);
  EXPECT_EQ(v->rows[0].label, "Renamed");
  EXPECT_TRUE(v->rows[0].enabled);
  EXPECT_EQ(v->rows[1].rowKind, rowView::kind::separator);
  EXPECT_EQ(v->rows[2].rowKind, rowView::kind::check);
  EXPECT_TRUE(v->rows[2].checked);
  EXPECT_EQ(v->rows[3].label, "Plain");
  EXPECT_FALSE(v->rows[3].enabled);
  EXPECT_FALSE(v->rows[3].hasAction);
  // Disabled before the first showing: a click does nothing.
  EXPECT_EQ(b.kit.click(3), clickResult::ignored);
}

TEST(HeadlessStatusBar, ChangesFromManyThreadsAreAppliedInTheOrderAsked) {
  Bar b;
  b.attachAndShow();
  b.startLoop();
  constexpr int kChanges = 2000;
  std::vector<std::thread> writers;
  menuItem* rows[] = {b.open, b.check, b.plain};
  for (menuItem* row : rows) {
    writers.emplace_back([row] {
      for (int i = 0; i <= kChanges; ++i) {
        row->setLabel(std::to_string(i));
        row->setDisabled(i % 2 == 0);
      }
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i <= kChanges; ++i) {
      b.check->setChecked(i % 2 == 1);
      b.icon->setTooltip("tip " + std::to_string(i));
    }
  });
  for (auto& w : writers) w.join();
  // The check mark reads back what was set last, whatever the loop has
  // applied so far.
  EXPECT_FALSE(b.check->checked());
  std::optional<iconView> v = b.kit.look();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->rows.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(v->rows[i].label, std::to_string(kChanges)) << i;
    EXPECT_FALSE(v->rows[i].enabled) << i;
  }
  EXPECT_FALSE(v->rows[2].checked);
  EXPECT_EQ(v->tooltip, "tip " + std::to_string(kChanges));
}

TEST(HeadlessStatusBar, ClicksRunOnTheLoopThreadOneAtATimeForEnabledRowsWithAnAction) {
  headlessToolkit kit;
  auto m = kit.newMenu();
  std::atomic<int> inAction{0}, most{0}, runs{0};
  std::atomic<bool> offLoop{false};
  std::thread::id loopId;
  m->addItem("Busy", [&] {
    if (std::this_thread::get_id() != loopId) offLoop = true;
    int now = ++inAction;
    most = std::max(most.load(), now);
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --inAction;
    ++runs;
  });
  m->addSeparator();
  m->addItem("Dimmed", [&] { ++runs; })->setDisabled(true);
  m->addItem("No action", nullptr);
  auto icon = kit.newStatusIcon();
  icon->setMenu(*m);
  icon->show();
  std::thread loop([&] {
    loopId = std::this_thread::get_id();
    (void)kit.runEventLoop(*icon);
  });

  std::vector<std::thread> clickers;
  std::atomic<int> clicked{0};
  for (int t = 0; t < 4; ++t) {
    clickers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) clicked += kit.click(0) == clickResult::clicked;
    });
  }
  for (auto& c : clickers) c.join();
  EXPECT_EQ(clicked, 100);
  EXPECT_EQ(runs, 100);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(offLoop);

  EXPECT_EQ(kit.click(1), clickResult::ignored);  // separator
  EXPECT_EQ(kit.click(2), clickResult::ignored);  // disabled
  EXPECT_EQ(kit.click(3), clickResult::ignored);  // no action
  EXPECT_EQ(kit.click(4), clickResult::noSuchRow);
  EXPECT_EQ(runs, 100);

  icon->remove();
  loop.join();
}

TEST(HeadlessStatusBar, RemovalFromAnyThreadEndsTheLoopAndLaterChangesAreDropped) {
  Bar b;
  b.attachAndShow();
  b.startLoop();
  ASSERT_TRUE(b.kit.look());
  std::thread([&] { b.icon->remove(); }).join();
  ASSERT_TRUE(waitUntil([&] { return b.loopEnded.load(); }));
  b.loop.join();
  EXPECT_TRUE(b.loopResult) << b.loopResult.error().text;

  // Nothing waits for a loop that is gone, and nothing fails.
  std::thread late([&] {
    for (int i = 0; i < 1000; ++i) {
      b.open->setLabel("late");
      b.check->setChecked(i % 2 == 0);
      EXPECT_TRUE(b.icon->setTooltip("late"));
    }
  });
  late.join();
  EXPECT_FALSE(b.check->checked());
  EXPECT_FALSE(b.kit.look());
  EXPECT_EQ(b.kit.click(0), clickResult::removed);
  EXPECT_EQ(b.kit.answer("menu"), "removed\n");
  EXPECT_EQ(b.opened, 0);
  // The loop has run its course.
  EXPECT_FALSE(b.kit.runEventLoop(*b.icon));
}

TEST(HeadlessStatusBar, AClickThatRemovesTheIconEndsTheLoopAfterItsAction) {
  headlessToolkit kit;
  auto m = kit.newMenu();
  auto icon = kit.newStatusIcon();
  m->addItem("Quit", [&] { icon->remove(); });
  icon->setMenu(*m);
  icon->show();
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    (void)kit.runEventLoop(*icon);
    ended = true;
  });
  EXPECT_EQ(kit.click(0), clickResult::clicked);
  EXPECT_TRUE(waitUntil([&] { return ended.load(); }));
  loop.join();
}

TEST(HeadlessStatusBar, TheMainThreadCanApplyChangesWithoutALoop) {
  Bar b;
  b.attachAndShow();
  b.open->setLabel("Applied");
  b.kit.runPending();
  std::optional<iconView> v = b.kit.visible();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->rows.size(), 4u);
  EXPECT_EQ(v->rows[0].label, "Applied");
  b.icon->remove();
  b.kit.runPending();
  EXPECT_FALSE(b.kit.visible());
}

TEST(HeadlessStatusBar, TheTestSocketShowsAndClicksWhatAPersonWould) {
  TempDir dir;
  const std::string path = dir / "bar.sock";
  const std::set<int> before = openDescriptors();
  {
    Bar b(path);
    b.open->setLabel("Tab\there\nand \\ back");
    b.check->setChecked(true);
    b.plain->setDisabled(true);
    b.icon->setTemplateImage(std::vector<unsigned char>(216, 0));
    std::atomic<int> doubleClicks{0};
    b.icon->setDoubleClickAction([&] { ++doubleClicks; });
    EXPECT_FALSE(exists(path));  // listening starts when the icon is shown
    b.attachAndShow();
    ASSERT_TRUE(exists(path));
    EXPECT_EQ(fileMode(path), 0600u);
    b.startLoop();

    StatusBar c(path);
    const std::string menu =
        "tooltip\tTip\n"
        "item\t0\t1\tTab\\there\\nand \\\\ back\n"
        "separator\t0\t0\t\n"
        "check\t1\t1\tSwitch\n"
        "item\t0\t0\tPlain\n"
        "end\n";
    EXPECT_EQ(c.ask("menu", true), menu);
    EXPECT_EQ(c.ask("icon"), "icon\t1\t216\n");
    EXPECT_EQ(c.ask("click 0"), "clicked\n");
    EXPECT_EQ(b.opened, 1);
    EXPECT_EQ(c.ask("click 1"), "ignored\n");
    EXPECT_EQ(c.ask("click 3"), "ignored\n");
    EXPECT_EQ(c.ask("click 4"), "no such row\n");
    EXPECT_EQ(c.ask("click x"), "unknown command\n");
    EXPECT_EQ(c.ask("click 2"), "clicked\n");
    EXPECT_EQ(b.switched, 1);
    // A double click opens the menu and runs nothing.
    EXPECT_EQ(c.ask("doubleclick", true), menu);
    EXPECT_EQ(doubleClicks, 0);
    EXPECT_EQ(b.opened, 1);

    // Every descriptor the toolkit opened, the accepted connection's too, is
    // close-on-exec.
    for (int fd : openDescriptors()) {
      if (before.count(fd)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0) continue;  // the client's socket closed meanwhile
      EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    }

    b.icon->remove();
    ASSERT_TRUE(waitUntil([&] { return b.loopEnded.load(); }));
    b.loop.join();
    EXPECT_EQ(c.ask("menu", true), "removed\n");
    EXPECT_EQ(c.ask("click 0"), "removed\n");
    StatusBar later(path);
    EXPECT_EQ(later.ask("menu", true), "removed\n");
  }
  EXPECT_FALSE(exists(path));
}

TEST(HeadlessStatusBar, TheFactoryListensOnlyWhereTheVariableSays) {
  TempDir dir;
  const std::string path = dir / "factory.sock";
  auto showOne = [](toolkit& kit) {
    auto m = kit.newMenu();
    auto icon = kit.newStatusIcon();
    icon->setMenu(*m);
    icon->show();
  };
  {
    ScopedEnv env;
    env.set(kControlSocketVariable, path);
    auto kit = newToolkit();
    ASSERT_NE(dynamic_cast<headlessToolkit*>(kit.get()), nullptr);
    showOne(*kit);
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
  {
    ScopedEnv env;
    env.unset(kControlSocketVariable);
    auto kit = newToolkit();
    showOne(*kit);
    EXPECT_FALSE(exists(path));
  }
}

namespace {

// While it lives, no new thread can start: the default stack asked of every
// new thread is more than the address space holds.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_attr_t attr;
    ::pthread_getattr_default_np(&saved_);
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, size_t{1} << 46);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
  ~NoNewThreads() {
    ::pthread_setattr_default_np(&saved_);
    ::pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace

TEST(HeadlessStatusBar, WithoutNewThreadsTheTestSocketDropsItsWorkAndTheMenuRunsOn) {
  TempDir dir;
  {
    // No thread to accept with: the socket stays silent.
    Bar b(dir / "silent.sock");
    {
      NoNewThreads none;
      b.attachAndShow();
    }
    b.startLoop();
    EXPECT_EQ(b.kit.click(0), clickResult::clicked);
    EXPECT_EQ(b.opened, 1);
  }
  {
    // No thread for one connection: it is closed unanswered, later ones
    // are served.
    Bar b(dir / "bar.sock");
    b.attachAndShow();
    b.startLoop();
    {
      NoNewThreads none;
      StatusBar refused(dir / "bar.sock");
      EXPECT_EQ(refused.ask("click 0"), "");
    }
    StatusBar served(dir / "bar.sock");
    EXPECT_EQ(served.ask("click 0"), "clicked\n");
    EXPECT_EQ(b.opened, 1);
  }
}
