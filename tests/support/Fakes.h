#pragma once

#include "drives/DriveView.h"
#include "printer/PrintBuffer.h"
#include "protocol/EngineInterfaces.h"
#include "protocol/ProtocolEngine.h"
#include "server/Dialogs.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <initializer_list>
#include <span>

namespace halvex {
class Server;
}

namespace halvex::test {

// A byte port whose notifications are split where the test says. It records every
// byte written and flags any read beyond the bytes the notification announced.
class FakePort : public BytePort {
public:
    // Appends chunk to the received bytes and raises one notification for all unread bytes.
    void deliver(ProtocolEngine& engine, const QByteArray& chunk);
    // Delivers bytes in pieces of the given sizes (the rest in one last piece).
    void deliverSplit(ProtocolEngine& engine, const QByteArray& bytes, const QList<int>& sizes);
    void deliverBytewise(ProtocolEngine& engine, const QByteArray& bytes);
    // Appends chunk and hands the unread bytes to the server on its link thread.
    void deliver(Server& server, const QByteArray& chunk);

    uint8_t readByte() override;
    void writeByte(uint8_t b) override;
    void writeBlock(const uint8_t* data, std::size_t count) override;
    void writeString(const QByteArray& bytes) override;

    int unread() const { return int(received.size() - readPos); }

    QByteArray received;
    qsizetype readPos = 0;
    QByteArray written;
    bool overread = false;
    // When >= 0, the write that would take the output past this many bytes throws.
    qsizetype failAfter = -1;
};

class FakeClock : public Clock {
public:
    QDateTime now() const override { return time; }
    QDateTime time{QDate(2024, 3, 5), QTime(14, 7, 9)};
};

class FakeLog : public ActivityLog {
public:
    bool isLoggingOn() const override { return on; }
    void appendLine(const QString& line) override { lines.append(line); }
    // The lines without their 20-character time stamps.
    QStringList texts() const;
    bool on = true;
    QStringList lines;
};

class FakePrinterView : public PrinterView {
public:
    void appendLines(const QList<QByteArray>& l) override { lines += l; }
    void showAndRaise() override { ++shown; }
    QList<QByteArray> lines;
    int shown = 0;
};

// Records every call of the drive logic on its view, one text per call.
class RecordingDriveView : public DriveView {
public:
    void ReadLEDOn(int ms) override { calls << QStringLiteral("green %1").arg(ms); }
    void WriteLEDOn(int ms) override { calls << QStringLiteral("red %1").arg(ms); }
    void LEDsOff() override { calls << QStringLiteral("lights off"); }
    void setFaceVisible(bool v) override { calls << (v ? "face on" : "face off"); }
    void setFileNameText(const QString& t) override { calls << "name " + t; }
    void setFileNameVisible(bool v) override { calls << (v ? "name on" : "name off"); }
    void setDriveNumText(const QString& t) override { calls << "num " + t; }
    void playSound(const QString& n) override { calls << "sound " + n; }
    void showMessage(const QString& t) override { calls << "message " + t; }
    void setWriteProtected(bool on, bool readOnly) override
    {
        calls
            << QStringLiteral("protect %1%2").arg(on ? "on" : "off", readOnly ? " read-only" : "");
    }
    QString chooseFile(const QString& title, const QStringList& filters) override
    {
        calls << "dialog " + title + " | " + filters.join(QLatin1Char(';'));
        return chosen;
    }
    QStringList calls;
    QString chosen;
};

// Records every box and dialog instead of showing it; the file dialog gives chosen.
class RecordingDialogs : public Dialogs {
public:
    void message(const QString& text) override { notices << text; }
    void warning(const QString& text) override { notices << text; }
    void error(const QString& text) override { errors << text; }
    QString chooseFile(const QString& title, const QStringList& filters,
                       const QString& folder) override
    {
        dialogs << title + " | " + filters.join(QLatin1Char(';'));
        folders << folder;
        return chosen;
    }
    QStringList notices; // message and warning boxes
    QStringList errors;  // error reports
    QStringList dialogs; // file dialogs: title | filters
    QStringList folders; // the folder each file dialog opened in
    QString chosen;
    QString chooseItem(const QString& title, const QString&, const QStringList& items) override
    {
        choices << title + " | " + items.join(QLatin1Char(';'));
        return chosenItem;
    }
    QStringList choices; // item choosers: title | items
    QString chosenItem;
    QString askText(const QString& title, const QString& label, const QString& text) override
    {
        asked << title + " | " + label + " | " + text;
        return typedText;
    }
    QStringList asked; // text questions: title | label | the text offered
    QString typedText;
    bool confirm(const QString& question) override
    {
        questions << question;
        return yes;
    }
    QStringList questions; // yes/no questions
    bool yes = false;
};

// Engine with its statistics, log and clock, ready for a test.
struct EngineRig {
    Statistics stats;
    FakeLog log;
    FakeClock clock;
    ProtocolEngine engine{stats, log, clock};
    FakePort port;
    QStringList statTexts() const;
};

// Bytes from a list of values 0..255, as they go over the line.
QByteArray bytes(std::initializer_list<int> values);

// The bytes of b as the drive's sector calls take them.
inline std::span<const uint8_t> byteSpan(const QByteArray& b)
{
    return {reinterpret_cast<const uint8_t*>(b.constData()), std::size_t(b.size())};
}

// The 256 byte values 0..255 in order.
QByteArray allByteValues();

// A file of the given bytes in dir; returns its path.
QString writeFile(const QString& dir, const QString& name, const QByteArray& bytes);
QByteArray readFile(const QString& path);

} // namespace halvex::test
