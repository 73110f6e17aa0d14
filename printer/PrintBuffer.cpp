#include "printer/PrintBuffer.h"

namespace halvex {

QList<QByteArray> PrintBuffer::splitLines(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    QByteArray line;
    for (const char c : bytes) {
        if (c == '\r') {
            lines.append(line);
            line.clear();
        } else if (c != '\n') {
            line.append(c);
        }
    }
    if (!line.isEmpty())
        lines.append(line);
    return lines;
}

void PrintBuffer::Flush()
{
    const QList<QByteArray> lines = splitLines(buffer_);
    if (view_) {
        view_->appendLines(lines);
        view_->showAndRaise();
    }
    buffer_.clear();
}

} // namespace halvex
