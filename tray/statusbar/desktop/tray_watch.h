// Whether a system tray has been there to hold the icon, and when one
// comes: an XEmbed tray owning its selection on the display, or a
// StatusNotifierItem watcher with a registered host on the session bus.
// Qt chooses between the two once, when the first icon is made, so the icon
// is made only once a tray of either kind is there; after that Qt follows
// the tray when it restarts.
#pragma once

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace kestrivale::statusbar {

class trayWatch final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // Needs the application object; watches from the main thread's loop.
  trayWatch();
  bool seen() const { return xembed_ || sni_; }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 Q_SIGNALS:
  // A tray came; queued, so it arrives through the event loop.
  void appeared();

 private Q_SLOTS:
  void askWatcher();

 private:
  void found(bool& kind);

  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  bool xembed_ = false;
  bool sni_ = false;
};

}  // namespace kestrivale::statusbar
