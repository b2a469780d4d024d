// Drawn with Qt on the main thread only: worker threads change the layer's
// model, never a Qt object; the main thread learns of their changes through
// the layer's wake descriptor, applies them and redraws.
#include <pthread.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QActionEvent>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "statusbar/desktop.h"
#include "statusbar/desktop/tray_look.h"
#include "statusbar/desktop/tray_watch.h"
#include "statusbar/layer.h"

namespace kestrivale::statusbar {

namespace {

// An ampersand in a label is text, not a keyboard mnemonic.
QString rowText(const std::string& label) {
  return QString::fromStdString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// When the X connection breaks, Qt warns on the main thread, inside its
// event processing, and then calls exit(1) itself: no exit path, no
// SIGTERM for the child, tray.lock left, static destructors under live
// threads. Its warning is the last moment the tray has, so the message
// handler leaves Qt's frames there for the loop (siglongjmp), which
// returns the loop's error and the tray's exit path runs. Nothing of Qt is
// used after the jump (what it left half done is never resumed or
// destroyed) and the process ends with _exit.
sigjmp_buf displayLost;
std::atomic<bool> watchingDisplay{false};
std::atomic<xcb_connection_t*> qtConnection{nullptr};
pthread_t loopThread;

// Qt's own messages stay off standard error: the tray tells a person of
// its failures in its own ways only.
void qtMessage(QtMsgType, const QMessageLogContext&, const QString&) {
  if (!watchingDisplay.load() || !pthread_equal(pthread_self(), loopThread)) return;
  xcb_connection_t* c = qtConnection.load();
  if (c && xcb_connection_has_error(c)) {
    watchingDisplay.store(false);
    siglongjmp(displayLost, 1);
  }
}

// Qt's loop; false when the display went. Its own function, so that no
// local lives across the jump.
bool runUntilDisplayLost(QApplication* app) {
  if (auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>()) qtConnection.store(x11->connection());
  loopThread = pthread_self();
  if (sigsetjmp(displayLost, 0) != 0) return false;
  watchingDisplay.store(true);
  app->exec();
  watchingDisplay.store(false);
  return true;
}

// Where the tray does not say where the icon is, the pointer is taken to
// lie inside an icon this far around it.
constexpr int kIconReach = 12;

class qtToolkit final : public layerToolkit {
 public:
  qtToolkit(std::string controlSocket, QApplication* app)
      : layerToolkit(std::move(controlSocket)), app_(app), presses_(*this), hint_([this] { redrawIcon(); }) {
    app_->installEventFilter(&presses_);
  }
  ~qtToolkit() override { app_->removeEventFilter(&presses_); }

 private:
  Result<void> loop() override {
    const int wakeFd = layer().wakeDescriptor();
    bool done = false;
    auto step = [&] {
      layer().clearWake();
      done = layer().applyPending();
      draw();
      if (done) app_->quit();
    };
    // Without a wake descriptor, look for work at a short interval.
    std::unique_ptr<QSocketNotifier> wake;
    auto poll = std::make_unique<QTimer>();
    if (wakeFd >= 0) {
      wake = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
      QObject::connect(wake.get(), &QSocketNotifier::activated, app_, [&] { step(); });
    } else {
      QObject::connect(poll.get(), &QTimer::timeout, app_, [&] { step(); });
      poll->start(20);
    }
    // The icon is made once a tray is there: at login the panel often
    // starts after the tray.
    watch_ = std::make_unique<trayWatch>();
    QObject::connect(watch_.get(), &trayWatch::appeared, app_, [&] {
      if (!done) draw();
    });
    step();
    if (!done && !runUntilDisplayLost(app_)) {
      // Qt's objects stay as the jump left them, never touched again.
      (void)wake.release();
      (void)poll.release();
      (void)watch_.release();
      layer().shutDown();
      const char* display = std::getenv("DISPLAY");
      return failure(std::string("lost the connection to the X display ") + (display ? display : ""));
    }
    watch_.reset();
    if (menu_) menu_->hide();
    if (tray_) tray_->hide();
    return {};
  }

  // Makes the visible icon and menu match the model.
  void draw() {
    std::shared_ptr<iconState> st = layer().currentIcon();
    if (!st || (!tray_ && !(watch_ && watch_->seen()))) return;
    if (!tray_) {
      tray_ = new QSystemTrayIcon(app_);
      // Only a StatusNotifierItem host's Activate (or ContextMenu) reports
      // here: the presses on an XEmbed icon are taken before Qt sees them.
      QObject::connect(tray_, &QSystemTrayIcon::activated, app_, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::Context || why == QSystemTrayIcon::DoubleClick)
          iconPressed(QCursor::pos(), 0);
      });
    }
    if (st->attached && st->attached != drawnMenu_) {
      drawnMenu_ = st->attached;
      delete menu_;
      menu_ = new QMenu();
      actions_.clear();
      tray_->setContextMenu(menu_);
    }
    // The tray's colour hint is the XEmbed tray's; a menu exported over
    // D-Bus says the icon went to a StatusNotifierItem host instead.
    const bool exported = menu_ && menu_->platformMenu();
    const std::optional<QColor> ink = exported ? std::nullopt : hint_.foreground();
    if (st->imageVersion != drawnImage_ || ink != drawnInk_ || !iconDrawn_) {
      drawnImage_ = st->imageVersion;
      drawnInk_ = ink;
      iconDrawn_ = true;
      tray_->setIcon(templateIcon(st->image, ink, QApplication::palette()));
    }
    // Handed over at every redraw, unchanged text included: the tooltip is
    // set with each change, never skipped as already shown.
    tray_->setToolTip(QString::fromStdString(st->tooltip));
    if (drawnMenu_) drawRows(*drawnMenu_);
    if (tray_->isVisible() != st->shown) tray_->setVisible(st->shown);
  }

  void redrawIcon() {
    iconDrawn_ = false;
    if (tray_) draw();
  }

  void drawRows(const menuState& m) {
    for (size_t i = actions_.size(); i < m.rows.size(); ++i) {
      const rowState& r = *m.rows[i];
      QAction* a = r.rowKind == rowView::kind::separator ? menu_->addSeparator() : menu_->addAction(QString());
      a->setCheckable(r.rowKind == rowView::kind::check);
      if (r.rowKind != rowView::kind::separator)
        QObject::connect(a, &QAction::triggered, app_, [this, i] { (void)layer().clickRow(i); });
      actions_.push_back(a);
    }
    for (size_t i = 0; i < m.rows.size(); ++i) {
      const rowState& r = *m.rows[i];
      if (r.rowKind == rowView::kind::separator) continue;
      QAction* a = actions_[i];
      const QString text = rowText(r.label);
      if (a->text() != text) a->setText(text);
      if (a->isChecked() != r.checked) a->setChecked(r.checked);
      if (a->isEnabled() == r.disabled) a->setEnabled(!r.disabled);
    }
  }

  // Qt flips a check row's mark by itself when the row is chosen, and the
  // menu passes each change on at once (to the exported menu of a
  // StatusNotifierItem too). The mark is the row's action's to set: the
  // flip is put back before the menu hears of it. True when the change
  // was such a flip.
  bool keepMark(QAction* a) {
    if (!drawnMenu_ || !a->isCheckable()) return false;
    for (size_t i = 0; i < actions_.size() && i < drawnMenu_->rows.size(); ++i) {
      if (actions_[i] != a) continue;
      const bool mark = drawnMenu_->rows[i]->checked;
      if (a->isChecked() == mark) return false;
      a->setChecked(mark);  // the menu hears of this one
      return true;
    }
    return false;
  }

  // A person pressed the icon, at a point of the screen; xTime is the X
  // server's time of the press, 0 when the press did not come from X. The
  // menu opens beside the icon, never under the pointer, so that no second
  // press runs a row: a press on the icon while the menu is open closes
  // it, but for the second press of a double click that opened it, which
  // leaves it open. Either way nothing runs.
  void iconPressed(QPoint at, quint64 xTime) {
    if (!menu_) return;
    if (menu_->isVisible()) {
      if (!secondPress(at, xTime)) menu_->hide();
      return;
    }
    opening_ = press{std::chrono::steady_clock::now(), xTime, at};
    menu_->popup(besideIcon(at));
  }

  // Whether a press makes a double click with the one that opened the
  // menu: timed by the X server where both came from it, so that a busy
  // moment of the tray's own does not part them. Asked once per opening.
  bool secondPress(QPoint at, quint64 xTime) {
    if (!opening_) return false;
    const QStyleHints* hints = QGuiApplication::styleHints();
    const auto interval = std::chrono::milliseconds(hints->mouseDoubleClickInterval());
    const bool soon = opening_->xTime && xTime ? xTime - opening_->xTime <= static_cast<quint64>(interval.count())
                                               : std::chrono::steady_clock::now() - opening_->when <= interval;
    const bool near = (at - opening_->at).manhattanLength() <= hints->mouseDoubleClickDistance();
    opening_.reset();
    return soon && near;
  }

  // Below an icon in the upper half of its screen (a panel at the top),
  // above one in the lower half; from the icon's place where the tray tells
  // it (XEmbed), else from the point pressed.
  QPoint besideIcon(QPoint at) const {
    QRect icon = tray_->geometry();
    if (!icon.isValid() || icon.isEmpty())
      icon = QRect(at - QPoint(kIconReach, kIconReach), QSize(2 * kIconReach + 1, 2 * kIconReach + 1));
    const QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : icon;
    const QSize size = menu_->sizeHint();
    const int x = std::clamp(icon.left(), area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    if (icon.center().y() < area.center().y()) return {x, icon.bottom() + 1};
    return {x, icon.top() - size.height()};
  }

  // Sees every event of the application before its receiver does.
  bool filter(QObject* to, QEvent* e) {
    switch (e->type()) {
      case QEvent::ActionChanged:
        return to == menu_ && keepMark(static_cast<QActionEvent*>(e)->action());
      case QEvent::ApplicationPaletteChange:
        if (to == app_) redrawIcon();
        return false;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease:
        break;
      default:
        return false;
    }
    auto* m = static_cast<QMouseEvent*>(e);
    const QPoint at = m->globalPosition().toPoint();
    // The XEmbed icon's own handling would open the menu under the pointer
    // for the right button: its presses are the tray's alone.
    if (to->inherits("QSystemTrayIconSys")) {
      if (e->type() == QEvent::MouseButtonPress && (m->button() == Qt::LeftButton || m->button() == Qt::RightButton))
        iconPressed(at, m->timestamp());
      return true;
    }
    // The open menu has the pointer: a press outside it may be the icon's.
    if (to != menu_ || e->type() == QEvent::MouseButtonRelease || !menu_->isVisible() || menu_->geometry().contains(at))
      return false;
    if (e->type() == QEvent::MouseButtonDblClick || secondPress(at, m->timestamp())) return true;
    // The press closes the menu, and goes to no other window of the tray's
    // afterwards (Qt would pass it on to the icon, which would reopen it).
    menu_->setAttribute(Qt::WA_NoMouseReplay);
    return false;
  }

  class eventWatch final : public QObject {
   public:
    explicit eventWatch(qtToolkit& kit) : kit_(kit) {}
    bool eventFilter(QObject* to, QEvent* e) override { return kit_.filter(to, e); }

   private:
    qtToolkit& kit_;
  };

  struct press {
    std::chrono::steady_clock::time_point when;
    quint64 xTime;
    QPoint at;
  };

  QApplication* app_;
  std::unique_ptr<trayWatch> watch_;
  eventWatch presses_;
  trayColourHint hint_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  std::vector<QAction*> actions_;
  std::shared_ptr<menuState> drawnMenu_;
  unsigned drawnImage_ = 0;
  std::optional<QColor> drawnInk_;
  bool iconDrawn_ = false;
  std::optional<press> opening_;
};

}  // namespace

std::unique_ptr<toolkit> newDesktopToolkit(const std::string& controlSocket) {
  // Qt keeps references to these for the application's life.
  static int argc = 3;
  static char name[] = "kestrivale-tray", platformSwitch[] = "-platform", platform[] = "xcb";
  static char* argv[] = {name, platformSwitch, platform, nullptr};
  qInstallMessageHandler(qtMessage);
  auto* app = new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return std::make_unique<qtToolkit>(controlSocket, app);
}

}  // namespace kestrivale::statusbar
