#include "printer/PrintBuffer.h"

namespace halvex {

QList<QByteArray> PrintBuffer::splitLines(const QByteArray& bytes)
{
    // Piece by piece rather than byte by byte: a flush of megabytes stays quick.
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype cr = bytes.indexOf('\r', start);
        const qsizetype end = cr < 0 ? bytes.size() : cr;
        QByteArray line = bytes.mid(start, end - start);
        if (line.contains('\n'))
            line.replace("\n", "");
        if (cr >= 0 || !line.isEmpty())
            lines.append(line);
        if (cr < 0)
            break;
        start = cr + 1;
    }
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

void PrintBuffer::flushBeyondBound()
{
    if (buffer_.size() < kPendingBound)
        return;
    // Whole lines when there are any, the rest waits for the next flush; a run without a
    // line end goes out as it is.
    const qsizetype cr = buffer_.lastIndexOf('\r');
    if (cr < 0 || buffer_.size() - (cr + 1) >= kPendingBound)
        return Flush();
    const QByteArray rest = buffer_.mid(cr + 1);
    buffer_.truncate(cr + 1);
    Flush();
    buffer_ = rest;
}

} // namespace halvex
