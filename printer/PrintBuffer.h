#pragma once

#include "protocol/EngineInterfaces.h"

#include <QByteArray>
#include <QList>

namespace halvex {

// Where flushed printer lines go: the printer window.
class PrinterView {
public:
    virtual ~PrinterView() = default;
    // Appends whole lines at the end, raw bytes without line ends.
    virtual void appendLines(const QList<QByteArray>& lines) = 0;
    // Shows the window and brings it to the front.
    virtual void showAndRaise() = 0;
};

// Printer output received since the last flush, any byte values, and the flush that
// turns it into lines: CR ends a line (even an empty one), LF is ignored, and a last
// unterminated piece becomes a line of its own. What waits is bounded: at kPendingBound
// bytes the buffer is flushed by itself, through its last line end when it has one, so
// a CoCo that never flushes costs no more memory (and the settings file stays small).
class PrintBuffer final : public PrinterSink {
public:
    static constexpr qsizetype kPendingBound = 32 * 1024;

    explicit PrintBuffer(PrinterView* view = nullptr) : view_(view) {}
    void setView(PrinterView* view) { view_ = view; }

    void AddChar(uint8_t c) override
    {
        buffer_.append(char(c));
        if (buffer_.size() >= kPendingBound)
            flushBeyondBound();
    }
    // Flushes as AddChar does when the bound is reached (after SetBuffer, say).
    void flushBeyondBound();
    void Flush() override;
    QByteArray GetBuffer() const { return buffer_; }
    void SetBuffer(const QByteArray& bytes) { buffer_ = bytes; }

    static QList<QByteArray> splitLines(const QByteArray& bytes);

private:
    PrinterView* view_;
    QByteArray buffer_;
};

} // namespace halvex
