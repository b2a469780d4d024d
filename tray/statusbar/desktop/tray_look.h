// How the icon reads on the panel that shows it: the XEmbed tray's own
// colour hint where the tray sets one, and the template image drawn from it.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrivale::statusbar {

// The colour an XEmbed tray asks its icons to draw in: the
// _NET_SYSTEM_TRAY_COLORS property that GTK-based trays set on their manager
// window. Followed on an X connection of its own, so that Qt's event masks
// on the same windows stay as Qt set them; changed runs on the main thread
// whenever the colour comes, goes or changes (a tray starting, ending or
// changing its theme).
class trayColourHint {
 public:
  explicit trayColourHint(std::function<void()> changed);
  ~trayColourHint();
  trayColourHint(const trayColourHint&) = delete;
  trayColourHint& operator=(const trayColourHint&) = delete;

  std::optional<QColor> foreground() const;

 private:
  struct watch;
  std::unique_ptr<watch> w_;
};

// The template image (black shapes on a transparent ground) as the icon.
// With ink, the shapes take that colour. Without, nothing says what the
// panel looks like: the shapes take the palette's tone and a thin edge of
// the opposite one, so that they read on a light and on a dark panel alike.
// An empty icon when the image does not decode.
QIcon templateIcon(const std::vector<unsigned char>& png, const std::optional<QColor>& ink, const QPalette& palette);

}  // namespace kestrivale::statusbar
