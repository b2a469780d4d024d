// The headless backend of the status-bar toolkit, for machines without a
// desktop: the icon and its menu live only in the layer's model
// (statusbar/layer.h), which the event loop's thread applies and nothing
// draws; what a person would see can be read and clicked.
//
// Test interface (the stand-in layer's own, not the product's), served by
// either backend: when KESTRIVALE_STATUSBAR_SOCKET names a path, the toolkit
// that newToolkit() makes listens there on a Unix stream socket
// (close-on-exec, mode 0600) from the moment the icon is first shown, and
// answers line commands, each a line ended by a line feed, as long as the
// process lives:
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

#include <optional>
#include <string>

#include "statusbar/layer.h"

namespace kestrivale::statusbar {

class headlessToolkit final : public layerToolkit {
 public:
  // controlSocket: the test interface's socket path; empty for none.
  explicit headlessToolkit(std::string controlSocket = {});

  // For tests that play the main thread without running the loop: applies
  // everything asked for so far on the calling thread, then the view.
  void runPending();
  std::optional<iconView> visible();

 private:
  // Applies queued changes and runs clicks until the icon's removal has
  // been carried out.
  Result<void> loop() override;
};

}  // namespace kestrivale::statusbar
