#include "statusbar/desktop/tray_watch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <string>

#include "statusbar/desktop/x_atom.h"

namespace kestrivale::statusbar {

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

}  // namespace

trayWatch::trayWatch() {
  // An XEmbed tray owns the selection of its screen and announces itself
  // to the root window with a MANAGER message, which Qt receives. The
  // filter goes in before the owner is asked, so no tray slips between.
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  char* host = nullptr;
  int display = 0, screen = 0;
  if (x11 && xcb_parse_display(nullptr, &host, &display, &screen)) {
    xcb_connection_t* c = x11->connection();
    selection_ = internAtom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    manager_ = internAtom(c, "MANAGER");
    qApp->installNativeEventFilter(this);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr);
    xembed_ = selection_ != XCB_ATOM_NONE && owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
  }
  std::free(host);

  // A StatusNotifierItem host registers with the watcher, which says so;
  // a watcher that comes later is asked when its name appears.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto* names = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration, this);
  connect(names, &QDBusServiceWatcher::serviceRegistered, this, &trayWatch::askWatcher);
  bus.connect(QString(), kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
              SLOT(askWatcher()));
  askWatcher();
}

bool trayWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto* m = static_cast<const xcb_client_message_event_t*>(message);
  if (m->type == manager_ && m->format == 32 && m->data.data32[1] == selection_) found(xembed_);
  return false;  // Qt handles it as ever
}

// Asked without waiting: the answer comes through the event loop.
void trayWatch::askWatcher() {
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
  auto* reply = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
  connect(reply, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    const QDBusPendingReply<QDBusVariant> answer = *call;
    if (!answer.isError() && answer.value().variant().toBool()) found(sni_);
    call->deleteLater();
  });
}

void trayWatch::found(bool& kind) {
  kind = true;
  QMetaObject::invokeMethod(this, &trayWatch::appeared, Qt::QueuedConnection);
}

}  // namespace kestrivale::statusbar
