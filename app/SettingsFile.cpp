#include "app/SettingsFile.h"

#include "app/PrintBufferCodec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <SimpleIni.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace halvex {

namespace {

constexpr int maxStringLength = 2047;

bool isBlank(QByteArrayView line)
{
    return line.trimmed().isEmpty();
}

bool isComment(QByteArrayView line)
{
    const QByteArrayView t = line.trimmed();
    return !t.isEmpty() && (t.front() == ';' || t.front() == '#');
}

// A line that the parser takes as a section or a key (the rules of CSimpleIniA).
bool isEntry(QByteArrayView line)
{
    const QByteArrayView t = line.trimmed();
    if (t.isEmpty() || t.front() == ';' || t.front() == '#')
        return false;
    if (t.front() == '[')
        return t.contains(']');
    return t.indexOf('=') > 0;
}

// Comment lines after the last section or key. The parser attaches every comment to the
// entry below it, so these would be dropped at the next save; they are put back at the end.
std::string trailingComments(const QByteArray& text)
{
    QByteArray normal = text;
    normal.replace("\r\n", "\n").replace('\r', '\n');
    const QList<QByteArray> lines = normal.split('\n');

    // The leading comment block is the file comment, which the parser keeps.
    qsizetype fileComment = 0;
    while (fileComment < lines.size() && !lines[fileComment].isEmpty() &&
           (lines[fileComment][0] == ';' || lines[fileComment][0] == '#'))
        ++fileComment;
    qsizetype start = fileComment;
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (isEntry(lines[i])) {
            start = std::max(start, i + 1);
            break;
        }
    }

    QList<QByteArray> kept;
    for (qsizetype i = start; i < lines.size(); ++i) {
        if (isComment(lines[i]) || (isBlank(lines[i]) && !kept.isEmpty()))
            kept.append(lines[i]);
    }
    while (!kept.isEmpty() && isBlank(kept.last()))
        kept.removeLast();
    if (kept.isEmpty())
        return {};
    return ("\n" + kept.join('\n') + "\n").toStdString();
}

std::optional<int> parseInteger(std::string_view text)
{
    int base = 10;
    if (text.starts_with('$')) {
        text.remove_prefix(1);
        base = 16;
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    } else if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-'))
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    const char* end = text.data() + text.size();
    if (base == 16) {
        uint32_t pattern = 0;
        const auto [p, ec] = std::from_chars(text.data(), end, pattern, 16);
        if (ec != std::errc() || p != end)
            return std::nullopt;
        return int32_t(pattern);
    }
    int value = 0;
    const auto [p, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc() || p != end)
        return std::nullopt;
    return value;
}

QByteArray diskKey(int drive)
{
    return "Disk" + QByteArray::number(drive);
}

} // namespace

// The parsed file: values are byte strings, duplicate keys are kept and the first one is
// read, and "key=value" is written without spaces.
struct SettingsFile::Store {
    CSimpleIniA ini{false, true, false};
    std::string trailing;

    static std::unique_ptr<Store> parse(QByteArray text)
    {
        auto store = std::make_unique<Store>();
        store->ini.SetSpaces(false);
        text.replace('\0', '\n'); // a zero byte ends its line, as in a C string
        if (store->ini.LoadData(text.constData(), size_t(text.size())) < 0)
            store->ini.Reset();
        store->trailing = trailingComments(text);
        return store;
    }
};

SettingsFile::SettingsFile(QString path) : path_(std::move(path))
{
    QFile file(path_);
    store_ = Store::parse(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
}

SettingsFile::~SettingsFile() = default;

QString SettingsFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/halvex.ini");
}

const char* SettingsFile::rawValue(const char* section, const char* key) const
{
    return store_->ini.GetValue(section, key, nullptr);
}

int SettingsFile::readInteger(const char* section, const char* key, int defaultValue) const
{
    const char* value = rawValue(section, key);
    if (!value)
        return defaultValue;
    return parseInteger(value).value_or(defaultValue);
}

QString SettingsFile::readString(const char* section, const char* key,
                                 const QString& defaultValue) const
{
    const char* value = rawValue(section, key);
    if (!value)
        return defaultValue;
    QString text = QString::fromUtf8(value);
    if (text.size() > maxStringLength) {
        text.truncate(maxStringLength);
        if (text.back().isHighSurrogate())
            text.chop(1);
    }
    return text;
}

QByteArray SettingsFile::readBytes(const char* section, const char* key) const
{
    const char* value = rawValue(section, key);
    return value ? decodePrintBuffer(QByteArray(value)) : QByteArray();
}

void SettingsFile::writeInteger(const char* section, const char* key, int value)
{
    writeValue(section, key, QByteArray::number(value));
}

void SettingsFile::writeString(const char* section, const char* key, const QString& value)
{
    QByteArray text = value.toUtf8();
    if (const qsizetype zero = text.indexOf('\0'); zero >= 0)
        text.truncate(zero);
    if (text.contains('\r') || text.contains('\n'))
        text.clear();
    writeValue(section, key, text);
}

void SettingsFile::writeBytes(const char* section, const char* key, const QByteArray& value)
{
    writeValue(section, key, encodePrintBuffer(value));
}

void SettingsFile::writeValue(const char* section, const char* key, const QByteArray& value)
{
    // Start from the file as it is now. A file that exists but cannot be read is not
    // overwritten: its contents would be lost.
    std::unique_ptr<Store> fresh;
    QFile current(path_);
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly))
            throw SettingsWriteError();
        fresh = Store::parse(current.readAll());
        current.close();
    } else {
        fresh = Store::parse({});
    }

    // One value per key: a write replaces every copy of a duplicated key.
    if (fresh->ini.SetValue(section, key, value.constData(), nullptr, true) < 0)
        throw SettingsWriteError();
    std::string text;
    if (fresh->ini.Save(text, fresh->ini.IsUnicode()) < 0)
        throw SettingsWriteError();
    text += fresh->trailing;

    // Written to a temporary file and renamed over the old one, so a refused or broken
    // write leaves the old file whole. A folder that only allows writing the file itself
    // gets the file written in place.
    if (!QDir().mkpath(QFileInfo(path_).absolutePath()))
        throw SettingsWriteError();
    // The explicit flush matters: commit() alone does not notice a failure of the last,
    // buffered part of the write (a full disk, a size limit) and would rename a cut file.
    QSaveFile out(path_);
    out.setDirectWriteFallback(true);
    const auto size = qint64(text.size());
    if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), size) != size || !out.flush() ||
        out.error() != QFileDevice::NoError || !out.commit())
        throw SettingsWriteError();
    store_ = std::move(fresh);
}

QMap<int, QString> SettingsFile::portOverrides() const
{
    QMap<int, QString> overrides;
    for (int n = 1; n <= 12; ++n) {
        const QByteArray key = "COM" + QByteArray::number(n);
        const char* value = rawValue("Ports", key.constData());
        if (value && *value)
            overrides.insert(n, QString::fromUtf8(value));
    }
    return overrides;
}

QString SettingsFile::tcpAddress() const
{
    const char* value = rawValue("Ports", "TCP");
    return value ? QString::fromUtf8(value).trimmed() : QString();
}

SavedSettings readSettings(const SettingsFile& file)
{
    SavedSettings s;
    s.version = file.readInteger("Version", "INI", s.version);
    s.port = file.readInteger("COM", "Port", s.port);
    s.baud = file.readInteger("COM", "Baud", s.baud);
    s.logFlag = file.readInteger("Logging", "LogFlag", s.logFlag);
    s.statsFlag = file.readInteger("Logging", "StatsFlag", s.statsFlag);
    s.printBuffer = file.readBytes("Print", "Buffer");
    s.top = file.readInteger("Position", "Top", s.top);
    s.left = file.readInteger("Position", "Left", s.left);
    for (int n = 0; n < 4; ++n)
        s.disks[n] = file.readString("Disks", diskKey(n).constData(), QString());
    return s;
}

void writeSettings(SettingsFile& file, const SavedSettings& s)
{
    file.writeInteger("Version", "INI", 1);
    file.writeInteger("COM", "Port", s.port);
    file.writeInteger("COM", "Baud", s.baud);
    for (int n = 0; n < 4; ++n)
        file.writeString("Disks", diskKey(n).constData(), s.disks[n]);
    file.writeInteger("Logging", "LogFlag", flagIsSet(s.logFlag) ? 1 : 0);
    file.writeInteger("Logging", "StatsFlag", flagIsSet(s.statsFlag) ? 1 : 0);
    file.writeBytes("Print", "Buffer", s.printBuffer);
    file.writeInteger("Position", "Top", s.top);
    file.writeInteger("Position", "Left", s.left);
}

bool flagIsSet(int value)
{
    return (value & 0xFF) != 0;
}

} // namespace halvex
