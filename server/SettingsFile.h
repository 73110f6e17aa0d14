#pragma once

#include "platform/BytePath.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace halvex {

// Raised when the system refuses to write the settings file.
class SettingsWriteError : public std::runtime_error {
public:
    SettingsWriteError() : std::runtime_error("Unable to write to halvex.ini") {}
};

// The settings file "halvex.ini" (`IniFile`): INI text, section and key names matched
// without regard to case, every write saved to the file at once. Sections, keys and
// comments that the program does not know are kept as they are.
class SettingsFile {
public:
    // The largest file that is read (and written): anything bigger is not a settings file.
    static constexpr qint64 kMaxFileSize = qint64(4) << 20;

    // Loads the file if present. A missing, empty, unreadable or garbled file reads as
    // empty (every key takes its default); this never throws and never waits. A path that
    // is not a regular file (a FIFO, a folder, a device) or a file larger than
    // kMaxFileSize is not read at all: it reads as empty, loadProblem() says why, and
    // every write throws SettingsWriteError, so that file is never replaced.
    explicit SettingsFile(BytePath path = defaultPath());
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // The per-user configuration folder + "/halvex.ini" (by default ~/.config/halvex.ini).
    static BytePath defaultPath();
    const BytePath& path() const { return path_; }
    // Why the file was not read, as a sentence for the error report; empty when it was
    // read, or is missing, empty or merely unreadable.
    QString loadProblem() const { return problem_; }

    // Decimal (with an optional sign), or hexadecimal after "$", "0x" or "0X" (up to eight
    // digits, taken as a 32-bit pattern). A missing key, an empty value, any other text or
    // a number beyond 32 bits gives defaultValue.
    int readInteger(const char* section, const char* key, int defaultValue) const;
    // The value's bytes as a path (pathFromNative: bytes that are not UTF-8 are kept and
    // written back exactly), never cut; defaultValue only when the key is missing.
    QString readString(const char* section, const char* key, const QString& defaultValue) const;
    // A value stored by writeBytes, decoded back to its bytes; empty when missing.
    QByteArray readBytes(const char* section, const char* key) const;

    // Each write sets the value and replaces the file in one step, on top of what others
    // put there meanwhile (the file is read again when it changed since this object last
    // read or wrote it). Throws SettingsWriteError when the folder or the file cannot be
    // written, when the file could not be read (see loadProblem), or when the result
    // would be larger than kMaxFileSize; the file is then left as it was.
    void writeInteger(const char* section, const char* key, int value);
    // The text up to a zero character, as bytes by nativePath. A value with a line break cannot be
    // one line of the file and is written empty: a piece of it would name something else.
    void writeString(const char* section, const char* key, const QString& value);
    // Any bytes, stored in the escaped one-line form of encodePrintBuffer.
    void writeBytes(const char* section, const char* key, const QByteArray& value);

    // Several values in one write of the file, in this order; on a refusal none of them
    // is written. A value marked onlyIfMissing is written only where the file (as it is
    // at the write) lacks the key.
    struct Value {
        const char* section;
        QByteArray key;
        QByteArray value;
        bool onlyIfMissing = false;
    };
    void writeValues(const QList<Value>& values);
    // The stored form of a string value (see writeString).
    static QByteArray stringValue(const QString& value);

    // The stored text of a key as the file held it when last read; empty when missing.
    std::optional<QByteArray> value(const char* section, const char* key) const;

    // [Ports] COM1..COM12 = device path: the user's overrides of the port map. Empty
    // values are left out. The program never writes this section.
    QMap<int, QString> portOverrides() const;
    // [Ports] TCP = host:port that the emulator link listens on; empty when missing.
    QString tcpAddress() const;

    // When the file was last read or written: device, inode, size, modification time.
    struct Stamp {
        qint64 device = 0, inode = 0, size = 0, seconds = 0, nanoseconds = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

private:
    struct Store;
    enum State { Missing, Read, Unreadable, Refused };
    struct Load {
        State state = Missing;
        QByteArray text;
        QString problem;
        Stamp stamp;
    };
    static Load load(const BytePath& path);
    std::optional<Stamp> currentStamp() const;

    const char* rawValue(const char* section, const char* key) const;
    void writeValue(const char* section, const char* key, const QByteArray& value);
    void saveWith(const QList<Value>& values);
    void setValue(const char* section, const char* key, const QByteArray& value);

    BytePath path_;
    std::unique_ptr<Store> store_;
    State state_ = Missing;
    Stamp stamp_;
    QString problem_;
};

// The keys of the file with their defaults.
struct SavedSettings {
    int version = 0;        // Version/INI
    int port = 0;           // COM/Port: 0 for "No Device", n for "COM" n
    int baud = 115200;      // COM/Baud
    int logFlag = 0;        // Logging/LogFlag
    int statsFlag = 0;      // Logging/StatsFlag
    QByteArray printBuffer; // Print/Buffer: pending printer output
    int top = 30;           // Position/Top
    int left = 30;          // Position/Left
    QString disks[4];       // Disks/Disk0..Disk3: image paths, empty for no image
    bool protect[4] = {};   // Disks/Protect0..Protect3: the operator write-protected it

    friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

// Reads every key; whatever is missing or cannot be read takes its default.
SavedSettings readSettings(const SettingsFile& file);

// Writes the keys in exit order: INI (always 1), Port, Baud, Disk0..Disk3, Protect0..Protect3,
// LogFlag and StatsFlag (flags as 1 or 0), Buffer, Top, Left, in one write of the file. A
// refused write throws SettingsWriteError and leaves the file as it was: none of the keys is
// written.
void writeSettings(SettingsFile& file, const SavedSettings& s);

// The keys of the exit with their stored text as the file holds them (missing: empty),
// taken at start so that the exit can tell what this run changed.
using SettingsSnapshot = QMap<QByteArray, std::optional<QByteArray>>;
SettingsSnapshot snapshotSettings(const SettingsFile& file);

// The exit's write: writes each key whose value differs from the snapshot taken at start
// (this run changed it), and each key that the file lacks now; every other key, section
// and comment of the file as it is now (a hand edit meanwhile) stays as it is.
void writeChangedSettings(SettingsFile& file, const SavedSettings& s,
                          const SettingsSnapshot& start);

// A stored flag is on when its lowest 8 bits are not all zero (1, 2, -1 yes; 0, 256 no).
bool flagIsSet(int value);

} // namespace halvex
