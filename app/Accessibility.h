#pragma once

namespace halvex {

// What a screen reader finds in the main window beyond Qt's own: the activity log as
// read-only multi-line text, the drive stack as a named group, and no unnamed pieces of
// drawing (the statistics fields' backdrop). Installed once; later calls do nothing.
void installMainWindowAccessibility();

} // namespace halvex
