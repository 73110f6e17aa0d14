#pragma once

#include "link/ComPort.h"
#include "link/PortList.h"

#include <QTest>

namespace halvex {

// Readable list entries in failed comparisons.
inline char* toString(const PortEntry& entry)
{
    return QTest::toString(
        QStringLiteral("%1 (%2) %3").arg(entry.text).arg(entry.number).arg(entry.device));
}

namespace test {

// Opens port and gives the operator's text of the failure; empty when it opened.
inline QString openFailure(ComPort& port)
{
    const std::optional<PortError> error = port.open();
    return error ? error->messageText() : QString();
}

} // namespace test
} // namespace halvex
