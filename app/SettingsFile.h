#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>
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
    // Loads the file if present. A missing, empty, unreadable or garbled file reads as
    // empty (every key takes its default); this never throws.
    explicit SettingsFile(QString path = defaultPath());
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // The per-user configuration folder + "/halvex.ini" (by default ~/.config/halvex.ini).
    static QString defaultPath();
    QString path() const { return path_; }

    // Decimal (with an optional sign), or hexadecimal after "$", "0x" or "0X" (up to eight
    // digits, taken as a 32-bit pattern). A missing key, an empty value, any other text or
    // a number beyond 32 bits gives defaultValue.
    int readInteger(const char* section, const char* key, int defaultValue) const;
    // At most 2047 characters; defaultValue only when the key is missing.
    QString readString(const char* section, const char* key, const QString& defaultValue) const;
    // A value stored by writeBytes, decoded back to its bytes; empty when missing.
    QByteArray readBytes(const char* section, const char* key) const;

    // Each write reads the file afresh (keeping what others put there meanwhile), sets the
    // value and replaces the file in one step. Throws SettingsWriteError when the folder
    // or the file cannot be written, and then leaves the file as it was.
    void writeInteger(const char* section, const char* key, int value);
    // The text up to a zero character. A value with a line break cannot be one line of
    // the file and is written empty: a piece of it would name something else.
    void writeString(const char* section, const char* key, const QString& value);
    // Any bytes, stored in the escaped one-line form of encodePrintBuffer.
    void writeBytes(const char* section, const char* key, const QByteArray& value);

    // [Ports] COM1..COM12 = device path: the user's overrides of the port map. Empty
    // values are left out. The program never writes this section.
    QMap<int, QString> portOverrides() const;
    // [Ports] TCP = host:port that the emulator link listens on; empty when missing.
    QString tcpAddress() const;

private:
    struct Store;

    const char* rawValue(const char* section, const char* key) const;
    void writeValue(const char* section, const char* key, const QByteArray& value);

    QString path_;
    std::unique_ptr<Store> store_;
};

// The twelve keys of the file with their defaults.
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

    friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

// Reads all twelve keys; whatever is missing or cannot be read takes its default.
SavedSettings readSettings(const SettingsFile& file);

// Writes the keys in exit order: INI (always 1), Port, Baud, Disk0..Disk3, LogFlag and
// StatsFlag (as 1 or 0), Buffer, Top, Left. The first refused write throws
// SettingsWriteError and the keys after it are not written.
void writeSettings(SettingsFile& file, const SavedSettings& s);

// A stored flag is on when its lowest 8 bits are not all zero (1, 2, -1 yes; 0, 256 no).
bool flagIsSet(int value);

} // namespace halvex
