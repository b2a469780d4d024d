// The headless backend of the status-bar toolkit, for machines without a
// status bar: the icon and its menu live in memory, changes asked for from
// any thread go through one queue that the event loop's thread applies in
// order, and what a person would see can be read and clicked.
//
// Test interface (the stand-in layer's own, not the product's): when
// KESTRIVALE_STATUSBAR_SOCKET names a path, the backend that newToolkit()
// makes listens there on a Unix stream socket (close-on-exec, mode 0600)
// from the moment the icon is first shown, and answers line commands, each
// a line ended by a line feed, as long as the process lives:
//
//   menu         what a person sees when the menu is open:
//                  tooltip<TAB>text
//                  one line per row, top to bottom:
//                  kind<TAB>checked<TAB>enabled<TAB>label
//                    kind: item, check or separator; checked and enabled
//                    are 0 or 1 (a separator shows 0, 0 and no label)
//                  end
//   icon         icon<TAB>shown (0|1)<TAB>image size in bytes
//   click N      clicks row N (counted from 0) on the event loop's thread, as
//                a person would, and answers once that is done:
//                  clicked      the row's action ran and returned
//                  ignored      a disabled row, a separator or a row
//                               without action: nothing ran
//                  no such row  no attached menu holds row N
//   doubleclick  what a double click on the icon does: the menu opens (the
//                answer is the listing of "menu"), no action runs
//
// Texts in answers have a backslash, tab, carriage return and line feed
// written as \\, \t, \r and \n. Once the icon has been removed every command
// is answered "removed"; an unknown command gets "unknown command". The
// answers are made on the event loop's thread: a command sent before the
// loop runs is answered once it does, and the answer to a click that
// removes the icon ("Quit") is sent before the loop can end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statusbar/status_bar.h"

namespace kestrivale::statusbar {

// The environment variable that names the test interface's socket.
inline constexpr const char* kControlSocketVariable = "KESTRIVALE_STATUSBAR_SOCKET";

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

class headlessToolkit final : public toolkit {
 public:
  // controlSocket: the test interface's socket path; empty for none.
  explicit headlessToolkit(std::string controlSocket = {});
  ~headlessToolkit() override;
  headlessToolkit(const headlessToolkit&) = delete;
  headlessToolkit& operator=(const headlessToolkit&) = delete;

  std::unique_ptr<menu> newMenu() override;
  std::unique_ptr<statusIcon> newStatusIcon() override;
  // Applies queued changes and runs clicks until the icon's removal has been
  // carried out. Fails when a loop already runs or has ended.
  Status runEventLoop(statusIcon& icon) override;

  // The in-process side of the test interface. From any thread: each goes
  // through the event loop's thread (waiting for the loop to run) and
  // answers as the socket does; nullopt / removed once the icon is gone.
  std::optional<iconView> look();
  clickResult click(size_t row);
  std::optional<iconView> doubleClick();
  // The answer to one command line of the socket interface.
  std::string answer(std::string_view command);

  // For tests that play the main thread without running the loop: applies
  // everything asked for so far on the calling thread, then the view.
  void runPending();
  std::optional<iconView> visible();

  struct core;

 private:
  std::shared_ptr<core> core_;
};

}  // namespace kestrivale::statusbar
