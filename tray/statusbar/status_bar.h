// The status-bar toolkit the tray's menu code uses: one status icon with a
// template image, a tooltip and a menu of plain rows, check rows and
// separators. Changes may be asked for from any thread, before the menu is
// attached too; they are applied on the main thread in the order asked, and
// dropped once the icon is removed. Click actions run on the main thread,
// one at a time. The event loop runs on the main thread until the icon is
// removed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace kestrivale::statusbar {

using action = std::function<void()>;

// One row of the menu. Setters may be called from any thread; the check
// mark reads back the last one set, at once.
class menuItem {
 public:
  virtual ~menuItem() = default;
  virtual void setLabel(const std::string& label) = 0;
  virtual void setChecked(bool checked) = 0;
  virtual void setDisabled(bool disabled) = 0;
  virtual bool checked() const = 0;
};

// Rows are added on the main thread, before the menu is attached, and shown
// top to bottom in the order added.
class menu {
 public:
  virtual ~menu() = default;
  virtual menuItem* addItem(const std::string& label, action onClick) = 0;  // onClick may be empty
  virtual menuItem* addCheckItem(const std::string& label, bool checked, action onClick) = 0;
  virtual void addSeparator() = 0;
};

class statusIcon {
 public:
  virtual ~statusIcon() = default;
  virtual Result<void> setTemplateImage(const std::vector<unsigned char>& png) = 0;
  virtual Result<void> setTooltip(const std::string& text) = 0;  // any thread
  virtual Result<void> setMenu(menu& m) = 0;
  virtual void setDoubleClickAction(action onDoubleClick) = 0;
  virtual Result<void> show() = 0;
  // Any thread; carried out on the main thread, where it ends the event loop.
  virtual void remove() = 0;
};

// The toolkit: makes the menu and the icon, and runs the event loop on the
// calling (main) thread until the icon is removed. The loop's error says it
// cannot run, or cannot go on (the display went).
class toolkit {
 public:
  virtual ~toolkit() = default;
  virtual std::unique_ptr<menu> newMenu() = 0;
  virtual std::unique_ptr<statusIcon> newStatusIcon() = 0;
  virtual Result<void> runEventLoop(statusIcon& icon) = 0;
};

// The toolkit of this machine: the desktop backend where an X display opens
// (statusbar/desktop.h), else the headless one (statusbar/headless.h).
std::unique_ptr<toolkit> newToolkit();

}  // namespace kestrivale::statusbar
