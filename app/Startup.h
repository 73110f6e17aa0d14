#pragma once

class QApplication;

namespace halvex {

class SettingsLock;

// The program's icon and desktop entry for every window, so that title bars and task
// lists show the program's own icon.
void setApplicationIdentity();

// Qt's own texts (file and print dialogs, standard buttons) in the system's language.
void installQtTranslations(QApplication& app);

// From now on every dialog is closed as soon as it shows, and those open now are closed:
// the program is stopping and nobody waits for an answer.
void dismissDialogsFromNowOn(QApplication& app);

// One server per settings file: when another process holds the lock, says which one on
// standard error and, unless the program is already stopping, in an error box that waits
// for OK; gives true, and the program then ends with status 1 having written nothing.
bool servedElsewhere(const SettingsLock& lock, bool stopping);

} // namespace halvex
