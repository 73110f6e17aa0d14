#pragma once

class QApplication;

namespace halvex {

// With no display to show a window on (no DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM or
// -platform), selects the offscreen platform so that the program runs headless instead
// of aborting, and says so on standard error. Call before the QApplication is built.
void chooseHeadlessWithoutDisplay(int argc, char** argv);

// The program's icon and desktop entry for every window, so that title bars and task
// lists show the program's own icon.
void setApplicationIdentity();

// Qt's own texts (file and print dialogs, standard buttons) in the system's language.
void installQtTranslations(QApplication& app);

// From now on every dialog is closed as soon as it shows, and those open now are closed:
// the program is stopping and nobody waits for an answer.
void dismissDialogsFromNowOn(QApplication& app);

} // namespace halvex
