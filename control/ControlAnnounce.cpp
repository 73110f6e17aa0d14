/*
 * Starts the control API and reports the result once; an empty text without a listening API means
 * the settings turned it off, and then nothing is said.
 */
#include "control/ControlAnnounce.h"

#include "control/ControlApi.h"
#include "server/Dialogs.h"
#include "server/Server.h"

namespace halvex {

QString startAndAnnounce(ControlApi& control, Server& server)
{
    QString warning;
    QString said = control.start(&warning);
    if (said.isEmpty() && control.isListening())
        said = QStringLiteral("control page at http://%1 (halvex ctl url prints its address with "
                              "the key)")
                   .arg(control.settings().authority());
    if (!said.isEmpty()) {
        StderrDialogs::print(said);
        server.logNote(said);
    }
    // start() has already written the warning to the log, so it goes to standard error only.
    if (!warning.isEmpty())
        StderrDialogs::print(warning);
    return said;
}

} // namespace halvex
