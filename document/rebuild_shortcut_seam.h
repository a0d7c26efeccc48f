// The seam through which tests, benchmarks and fuzz targets reach a
// device's rebuild shortcut: to make a device the by-name reference that a
// shortcut build must agree with, and to see how a build found its
// members. The plug-in itself never includes this header.
#pragma once

#include "device/kp36hw7260.h"
#include "document/rebuild_shortcut.h"

namespace kp36::document {

struct RebuildShortcutSeam {
  /// From now on every build of `device` looks every member up by name.
  static void LookUpByNameOnly(KP36HW7260& device) {
    *device.rebuild_shortcut_ = RebuildShortcut(RebuildShortcut::Lookup::kByNameOnly);
  }

  static RebuildShortcut::Build LastBuild(const KP36HW7260& device) {
    return device.rebuild_shortcut_->last_build();
  }
};

}  // namespace kp36::document
