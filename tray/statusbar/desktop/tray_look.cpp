/*
 * Follows the X system tray's foreground colour hint and turns a black-on-transparent PNG into an
 * icon at several sizes. The watch struct keeps its own XCB connection. The constructor interns
 * the atoms, listens on the root window, ties a socket notifier to events(), then calls follow().
 * follow() finds the selection owner, subscribes to its property and destroy events, and calls
 * read(). read() fetches the colour property and fires changed only when the colour differs from
 * the last one. templateIcon takes that colour when given; otherwise it uses the palette's tone
 * with a contrasting outline.
 */
#include "statusbar/desktop/tray_look.h"

#include <xcb/xcb.h>

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <cstdlib>
#include <string>

#include "statusbar/desktop/x_atom.h"

namespace kestrivale::statusbar {

struct trayColourHint::watch {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_window_t manager = XCB_WINDOW_NONE;
  xcb_atom_t selection = XCB_ATOM_NONE, colours = XCB_ATOM_NONE, managerMessage = XCB_ATOM_NONE;
  // The last colour read. read() compares against it, so a repeated value does not fire changed.
  std::optional<QColor> foreground;
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void()> changed;

  // The tray that holds the selection now, watched for its hint and its end.
  void follow() {
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    // No owner, or no reply, leaves manager at none, and read() then reports no colour.
    manager = owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(owner);
    if (manager != XCB_WINDOW_NONE) {
      // Property changes carry updates of the colour hint; structure notify carries the destroy
      // event that marks the tray's end.
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      // Gone already: its successor announces itself on the root window.
      if (xcb_generic_error_t* e =
              xcb_request_check(c, xcb_change_window_attributes_checked(c, manager, XCB_CW_EVENT_MASK, &mask))) {
        std::free(e);
        manager = XCB_WINDOW_NONE;
      }
    }
    // Runs even without a manager, so a tray that left clears the previous colour and fires
    // changed.
    read();
  }

  void read() {
    std::optional<QColor> now;
    if (manager != XCB_WINDOW_NONE) {
      xcb_get_property_reply_t* p =
          xcb_get_property_reply(c, xcb_get_property(c, 0, manager, colours, XCB_ATOM_CARDINAL, 0, 12), nullptr);
      // Red, green and blue of the foreground first, 16 bits each.
      if (p && p->format == 32 && xcb_get_property_value_length(p) >= 12) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(p));
        // Each 32-bit value is cut to 16 bits, and alpha stays opaque. For example, 65535, 0, 0
        // gives opaque red.
        now = QColor::fromRgba64(static_cast<quint16>(v[0]), static_cast<quint16>(v[1]), static_cast<quint16>(v[2]));
      }
      std::free(p);
    }
    // Two empty optionals compare equal, so "still no tray" does not notify.
    if (now == foreground) return;
    foreground = now;
    // Empty during the constructor's first follow(), because changed is assigned only afterwards,
    // so the initial read calls nothing.
    if (changed) changed();
  }

  void events() {
    // Flags are gathered over the whole batch, so follow() or read() runs at most once per
    // wake-up, after the queue is drained.
    bool again = false, reread = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      // The top bit marks events sent with SendEvent; masking it lets a tray's MANAGER message
      // match.
      switch (e->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
          auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
          // In a MANAGER message, the second value is the selection atom, so only this screen's
          // tray selection counts.
          if (m->type == managerMessage && m->format == 32 && m->data.data32[1] == selection) again = true;
          break;
        }
        case XCB_PROPERTY_NOTIFY: {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          if (p->window == manager && p->atom == colours) reread = true;
          break;
        }
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window == manager) again = true;
          break;
        default:
          break;
      }
      std::free(e);
    }
    // The display went: what is left to do there is Qt's to see.
    if (xcb_connection_has_error(c)) {
      // A dead socket stays readable, and the notifier would otherwise fire again and again.
      notifier->setEnabled(false);
      return;
    }
    // follow() ends in read(), so a plain reread is needed only when no new owner is looked up.
    if (again) follow();
    else if (reread) read();
  }
};

trayColourHint::trayColourHint(std::function<void()> changed) : w_(std::make_unique<watch>()) {
  int screen = 0;
  // A null display name takes DISPLAY, and screen receives its default screen number.
  w_->c = xcb_connect(nullptr, &screen);
  // On failure no notifier is made and foreground stays empty. The destructor still disconnects,
  // since xcb_connect returns a connection object even then.
  if (xcb_connection_has_error(w_->c)) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(w_->c));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return;
  w_->root = it.data->root;
  // The name carries the screen number: screen 0 gives _NET_SYSTEM_TRAY_S0.
  w_->selection = internAtom(w_->c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
  w_->colours = internAtom(w_->c, "_NET_SYSTEM_TRAY_COLORS");
  w_->managerMessage = internAtom(w_->c, "MANAGER");
  // A new tray announces itself with a MANAGER message to the root window.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(w_->c, w_->root, XCB_CW_EVENT_MASK, &mask);
  w_->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(w_->c), QSocketNotifier::Read);
  // Captures the raw watch pointer. That is why the destructor drops the notifier before
  // disconnecting.
  QObject::connect(w_->notifier.get(), &QSocketNotifier::activated, [w = w_.get()] { w->events(); });
  w_->follow();
  w_->changed = std::move(changed);
}

trayColourHint::~trayColourHint() {
  w_->notifier.reset();
  if (w_->c) xcb_disconnect(w_->c);
}

std::optional<QColor> trayColourHint::foreground() const { return w_->foreground; }

QIcon templateIcon(const std::vector<unsigned char>& png, const std::optional<QColor>& ink, const QPalette& palette) {
  QImage shapes;
  if (!shapes.loadFromData(png.data(), static_cast<int>(png.size()), "PNG")) return QIcon();
  // Premultiplied ARGB lets QPainter composite the tinting and the layers directly.
  shapes = shapes.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // The shapes in the palette's text tone, as a panel of the same theme
  // would show text; the edge in the opposite tone.
  const bool darkPalette = palette.color(QPalette::Window).lightness() < 128;
  // For example, a light window (lightness 240) gives black shapes, and a dark one gives the
  // palette's WindowText colour.
  const QColor fill = ink ? *ink : darkPalette ? palette.color(QPalette::WindowText) : QColor(Qt::black);
  const QColor edge = fill.lightness() < 128 ? QColor(Qt::white) : QColor(Qt::black);
  auto tinted = [](const QImage& image, const QColor& colour) {
    QImage out = image;
    QPainter p(&out);
    // SourceIn keeps each pixel's alpha and replaces its colour, so the shape is kept in one flat
    // colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), colour);
    return out;
  };
  // Drawn at the sizes trays ask for, each edge one or two pixels wide
  // there, rather than one image that scaling would blur.
  QIcon icon;
  for (int size : {16, 20, 22, 24, 32, 36, 48, 64}) {
    const QImage scaled =
        size == shapes.width() ? shapes : shapes.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage out(scaled.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    // A colour given by the tray is taken to read on its panel, so no edge is drawn.
    if (!ink) {
      const QImage ring = tinted(scaled, edge);
      const int width = size >= 32 ? 2 : 1;
      for (int dy = -width; dy <= width; ++dy)
        for (int dx = -width; dx <= width; ++dx)
          if (dx * dx + dy * dy <= width * width + 1) p.drawImage(dx, dy, ring);
    }
    p.drawImage(0, 0, tinted(scaled, fill));
    p.end();
    icon.addPixmap(QPixmap::fromImage(out));
  }
  return icon;
}

}  // namespace kestrivale::statusbar
