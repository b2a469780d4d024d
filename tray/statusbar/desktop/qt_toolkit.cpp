// Drawn with Qt on the main thread only: worker threads change the layer's
// model, never a Qt object; the main thread learns of their changes through
// the layer's wake descriptor, applies them and redraws.
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <vector>

#include "statusbar/desktop.h"
#include "statusbar/desktop/tray_watch.h"
#include "statusbar/layer.h"

namespace kestrivale::statusbar {

namespace {

// Whether an X display can be opened at all: Qt ends the process when its
// display cannot be reached, so ask first.
bool displayOpens() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

// An ampersand in a label is text, not a keyboard mnemonic.
QString rowText(const std::string& label) {
  return QString::fromStdString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
}

class qtToolkit final : public layerToolkit {
 public:
  qtToolkit(std::string controlSocket, QApplication* app) : layerToolkit(std::move(controlSocket)), app_(app) {}

 private:
  void loop() override {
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
    QTimer poll;
    if (wakeFd >= 0) {
      wake = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
      QObject::connect(wake.get(), &QSocketNotifier::activated, app_, [&] { step(); });
    } else {
      QObject::connect(&poll, &QTimer::timeout, app_, [&] { step(); });
      poll.start(20);
    }
    // The icon is made once a tray is there: at login the panel often
    // starts after the tray.
    watch_ = std::make_unique<trayWatch>();
    QObject::connect(watch_.get(), &trayWatch::appeared, app_, [&] {
      if (!done) draw();
    });
    step();
    if (!done) app_->exec();
    watch_.reset();
    if (menu_) menu_->hide();
    if (tray_) tray_->hide();
  }

  // Makes the visible icon and menu match the model.
  void draw() {
    std::shared_ptr<iconState> st = layer().currentIcon();
    if (!st || (!tray_ && !(watch_ && watch_->seen()))) return;
    if (!tray_) {
      tray_ = new QSystemTrayIcon(app_);
      // A click on the icon opens the menu; where the tray reports a plain
      // click instead of opening the menu itself, open it here. A double
      // click opens it too and runs nothing.
      QObject::connect(tray_, &QSystemTrayIcon::activated, app_, [this](QSystemTrayIcon::ActivationReason why) {
        if ((why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) && menu_ && !menu_->isVisible())
          menu_->popup(QCursor::pos());
      });
    }
    if (st->imageVersion != drawnImage_) {
      drawnImage_ = st->imageVersion;
      tray_->setIcon(iconFor(st->image));
    }
    // Handed over at every redraw, unchanged text included: the tooltip is
    // set with each change, never skipped as already shown.
    tray_->setToolTip(QString::fromStdString(st->tooltip));
    if (st->attached && st->attached != drawnMenu_) {
      drawnMenu_ = st->attached;
      delete menu_;
      menu_ = new QMenu();
      actions_.clear();
      tray_->setContextMenu(menu_);
    }
    if (drawnMenu_) drawRows(*drawnMenu_);
    if (tray_->isVisible() != st->shown) tray_->setVisible(st->shown);
  }

  void drawRows(const menuState& m) {
    for (size_t i = actions_.size(); i < m.rows.size(); ++i) {
      const rowState& r = *m.rows[i];
      QAction* a = r.rowKind == rowView::kind::separator ? menu_->addSeparator() : menu_->addAction(QString());
      a->setCheckable(r.rowKind == rowView::kind::check);
      if (r.rowKind != rowView::kind::separator)
        QObject::connect(a, &QAction::triggered, app_, [this, i] { personClicked(i); });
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

  // A person chose row i in the visible menu.
  void personClicked(size_t i) {
    // Qt has flipped a check row's mark by itself: put it back, the row's
    // action decides the mark.
    if (drawnMenu_ && i < drawnMenu_->rows.size()) actions_[i]->setChecked(drawnMenu_->rows[i]->checked);
    (void)layer().clickRow(i);
  }

  // The template image is black on transparent: where the panel is dark,
  // draw it in the panel's text colour. Qt scales it to the tray's slot.
  QIcon iconFor(const std::vector<unsigned char>& png) {
    QImage image;
    if (!image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG")) return QIcon();
    const QPalette palette = QApplication::palette();
    if (palette.color(QPalette::Window).lightness() < 128) {
      image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      QPainter p(&image);
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(image.rect(), palette.color(QPalette::WindowText));
    }
    return QIcon(QPixmap::fromImage(image));
  }

  QApplication* app_;
  std::unique_ptr<trayWatch> watch_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  std::vector<QAction*> actions_;
  std::shared_ptr<menuState> drawnMenu_;
  unsigned drawnImage_ = 0;
};

}  // namespace

std::unique_ptr<toolkit> newDesktopToolkit(const std::string& controlSocket) {
  if (!displayOpens()) return nullptr;
  // Qt keeps references to these for the application's life.
  static int argc = 3;
  static char name[] = "kestrivale-tray", platformSwitch[] = "-platform", platform[] = "xcb";
  static char* argv[] = {name, platformSwitch, platform, nullptr};
  auto* app = new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return std::make_unique<qtToolkit>(controlSocket, app);
}

}  // namespace kestrivale::statusbar
