#pragma once

#include <QString>

namespace halvex {

class ControlApi;
class Server;

// Starts the control API and says, once, where it is or why there is none: on standard
// error and as a note in the activity log (never a box: the CoCo is served either way).
// Gives what it said.
QString startAndAnnounce(ControlApi& control, Server& server);

} // namespace halvex
