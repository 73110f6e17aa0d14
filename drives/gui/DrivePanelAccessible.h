#pragma once

namespace halvex {

// Makes a screen reader see each drive panel as one button named after its drive and its
// disk ("Drive 0 — system.dsk (write-protected)"), described by its lights, with the
// insert, eject and menu actions, instead of the pictures it is drawn from. Installed
// once for the program; later calls do nothing.
void installDrivePanelAccessibility();

} // namespace halvex
