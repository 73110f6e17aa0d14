#pragma once

#include "protocol/Statistics.h"

#include <array>

namespace halvex {

// The names of the ten statistics in the control API's JSON, in the window's order.
constexpr std::array<const char*, Statistics::FieldCount> kStatisticNames{
    "LastOpCode",  "LastLSN",     "SectorsRead",  "SectorsWritten", "LastGetStat",
    "LastSetStat", "ReadRetries", "WriteRetries", "ReadsOK",        "WritesOK"};

} // namespace halvex
