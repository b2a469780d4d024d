/*
 * Runs the headless toolkit's loop by applying the layer's queue on the calling thread until
 * removal, and exposes the applied model to tests.
 */
#include "statusbar/headless.h"

#include <utility>

namespace kestrivale::statusbar {

headlessToolkit::headlessToolkit(std::string controlSocket) : layerToolkit(std::move(controlSocket)) {}

Result<void> headlessToolkit::loop() {
  layer().applyUntilRemoved();
  return {};
}

void headlessToolkit::runPending() { (void)layer().applyPending(); }

std::optional<iconView> headlessToolkit::visible() {
  // Once the removal has run, nothing more is visible.
  if (layer().ended()) return std::nullopt;
  return layer().view();
}

}  // namespace kestrivale::statusbar
