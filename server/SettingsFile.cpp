#include "server/SettingsFile.h"

#include "platform/NativePath.h"
#include "server/PrintBufferCodec.h"

#include <SimpleIni.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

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

// What stat says of the file when it was last read or written: a change means that
// someone else wrote it meanwhile, and it is read again before the next write.
SettingsFile::Stamp stampOf(const struct stat& st)
{
    return {qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_size), qint64(st.st_mtim.tv_sec),
            qint64(st.st_mtim.tv_nsec)};
}

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QByteArray diskKey(int drive)
{
    return "Disk" + QByteArray::number(drive);
}

QByteArray protectKey(int drive)
{
    return "Protect" + QByteArray::number(drive);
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

SettingsFile::Load SettingsFile::load(const BytePath& path)
{
    Load result;
    const QByteArray& native = path.bytes();
    // Opened without waiting: a FIFO would block an ordinary open until a writer comes.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        if (errno == ENOENT && ::lstat(native.constData(), &st) != 0) {
            result.state = Missing;
        } else {
            result.state = Unreadable;
            result.problem = QStringLiteral("cannot be read (%1)")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.state = Unreadable;
        result.problem =
            QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    } else if (!S_ISREG(st.st_mode)) {
        result.state = Refused;
        result.problem = QStringLiteral("is %1, not a plain file").arg(kindOf(st.st_mode));
    } else if (st.st_size > kMaxFileSize) {
        result.state = Refused;
        result.problem = QStringLiteral("is larger than %1 MiB").arg(kMaxFileSize >> 20);
    } else {
        // Read up to one byte beyond the limit: a file that grows meanwhile is refused too.
        result.text.resize(qsizetype(st.st_size) + 1);
        qsizetype got = 0;
        while (true) {
            if (got == result.text.size()) {
                if (got > kMaxFileSize)
                    break;
                result.text.resize(std::min<qsizetype>(got * 2, kMaxFileSize + 1));
            }
            const ssize_t n =
                ::read(fd, result.text.data() + got, size_t(result.text.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result.state = Unreadable;
                result.problem = QStringLiteral("cannot be read (%1)")
                                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
                break;
            }
            if (n == 0)
                break;
            got += n;
        }
        result.text.truncate(got);
        if (result.state == Unreadable) {
            result.text.clear();
        } else if (got > kMaxFileSize) {
            result.state = Refused;
            result.text.clear();
            result.problem = QStringLiteral("is larger than %1 MiB").arg(kMaxFileSize >> 20);
        } else {
            result.state = Read;
            result.stamp = stampOf(st);
        }
    }
    ::close(fd);
    return result;
}

SettingsFile::SettingsFile(BytePath path) : path_(std::move(path))
{
    Load loaded = load(path_);
    state_ = loaded.state;
    stamp_ = loaded.stamp;
    if (state_ == Refused)
        problem_ = QStringLiteral("The settings file \"%1\" %2: the program starts on the "
                                  "defaults and does not save its settings there.")
                       .arg(path_.displayText(), loaded.problem);
    store_ = Store::parse(loaded.text);
}

std::optional<SettingsFile::Stamp> SettingsFile::currentStamp() const
{
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
        return std::nullopt;
    return stampOf(st);
}

SettingsFile::~SettingsFile() = default;

BytePath SettingsFile::defaultPath()
{
    return userFolder("XDG_CONFIG_HOME", ".config").child("halvex.ini");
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
    return pathFromNative(value);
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
    writeValue(section, key, stringValue(value));
}

QByteArray SettingsFile::stringValue(const QString& value)
{
    QByteArray text = nativePath(value);
    if (const qsizetype zero = text.indexOf('\0'); zero >= 0)
        text.truncate(zero);
    if (text.contains('\r') || text.contains('\n'))
        text.clear();
    return text;
}

void SettingsFile::writeBytes(const char* section, const char* key, const QByteArray& value)
{
    writeValue(section, key, encodePrintBuffer(value));
}

void SettingsFile::writeValue(const char* section, const char* key, const QByteArray& value)
{
    writeValues({{section, QByteArray(key), value}});
}

std::optional<QByteArray> SettingsFile::value(const char* section, const char* key) const
{
    const char* text = rawValue(section, key);
    return text ? std::optional<QByteArray>(QByteArray(text)) : std::nullopt;
}

void SettingsFile::writeValues(const QList<Value>& values)
{
    // A file that could not be read whole at start is never replaced: its contents would
    // be lost.
    if (state_ == Refused)
        throw SettingsWriteError();
    // Start from the file as it is now: read again only when someone else has changed it
    // since it was last read or written here, so a write costs no extra read of the file.
    // A file that exists but cannot be read (or is no longer a sane file) is not
    // overwritten.
    const std::optional<Stamp> now = currentStamp();
    if (now && (state_ != Read || *now != stamp_)) {
        Load loaded = load(path_);
        if (loaded.state != Read)
            throw SettingsWriteError();
        store_ = Store::parse(loaded.text);
        state_ = Read;
        stamp_ = loaded.stamp;
    } else if (!now) {
        store_ = Store::parse({});
        state_ = Missing;
    }
    try {
        saveWith(values);
    } catch (const SettingsWriteError&) {
        // The value is not in the file: take back what the file holds, so that reads and
        // the next write see the file and not the refused value.
        Load loaded = load(path_);
        store_ = Store::parse(loaded.state == Read ? loaded.text : QByteArray());
        state_ = loaded.state == Read ? Read : Missing;
        stamp_ = loaded.stamp;
        throw;
    }
    const std::optional<Stamp> written = currentStamp();
    state_ = written ? Read : Missing;
    stamp_ = written.value_or(Stamp{});
}

void SettingsFile::saveWith(const QList<Value>& values)
{
    for (const Value& v : values)
        if (!v.onlyIfMissing || !rawValue(v.section, v.key.constData()))
            setValue(v.section, v.key.constData(), v.value);
    std::string text;
    if (store_->ini.Save(text, store_->ini.IsUnicode()) < 0)
        throw SettingsWriteError();
    text += store_->trailing;
    // Never write what the next start would refuse to read.
    if (qint64(text.size()) > kMaxFileSize)
        throw SettingsWriteError();

    // Through a temporary file renamed over the old one: a refused or broken write leaves
    // the old file whole.
    if (!replaceFileContents(path_, QByteArrayView(text.data(), qsizetype(text.size()))))
        throw SettingsWriteError();
}

void SettingsFile::setValue(const char* section, const char* key, const QByteArray& value)
{
    // One value per key: a write replaces every copy of a duplicated key. The value is
    // kept as a read of the file gives it back (white space at the ends trimmed), so the
    // next write need not read the file again.
    QByteArrayView stored = value;
    while (!stored.isEmpty() && (stored.front() == ' ' || stored.front() == '\t'))
        stored = stored.sliced(1);
    while (!stored.isEmpty() && (stored.back() == ' ' || stored.back() == '\t'))
        stored.chop(1);
    if (store_->ini.SetValue(section, key, stored.toByteArray().constData(), nullptr, true) < 0)
        throw SettingsWriteError();
}

QMap<int, QString> SettingsFile::portOverrides() const
{
    QMap<int, QString> overrides;
    for (int n = 1; n <= 12; ++n) {
        const QByteArray key = "COM" + QByteArray::number(n);
        const char* value = rawValue("Ports", key.constData());
        if (value && *value)
            overrides.insert(n, pathFromNative(value));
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
    for (int n = 0; n < 4; ++n)
        s.protect[n] = flagIsSet(file.readInteger("Disks", protectKey(n).constData(), 0));
    return s;
}

namespace {

// Every key of the exit with its stored text, in exit order.
QList<SettingsFile::Value> exitValues(const SavedSettings& s)
{
    QList<SettingsFile::Value> values;
    auto integer = [&](const char* section, const QByteArray& key, int value) {
        values.append({section, key, QByteArray::number(value)});
    };
    integer("Version", "INI", 1);
    integer("COM", "Port", s.port);
    integer("COM", "Baud", s.baud);
    for (int n = 0; n < 4; ++n)
        values.append({"Disks", diskKey(n), SettingsFile::stringValue(s.disks[n])});
    for (int n = 0; n < 4; ++n)
        integer("Disks", protectKey(n), s.protect[n] ? 1 : 0);
    integer("Logging", "LogFlag", flagIsSet(s.logFlag) ? 1 : 0);
    integer("Logging", "StatsFlag", flagIsSet(s.statsFlag) ? 1 : 0);
    values.append({"Print", "Buffer", encodePrintBuffer(s.printBuffer)});
    integer("Position", "Top", s.top);
    integer("Position", "Left", s.left);
    return values;
}

QByteArray snapshotKey(const SettingsFile::Value& v)
{
    return QByteArray(v.section) + '/' + v.key;
}

} // namespace

void writeSettings(SettingsFile& file, const SavedSettings& s)
{
    // One write of the file for all keys: a large file is written once, not once a key.
    file.writeValues(exitValues(s));
}

SettingsSnapshot snapshotSettings(const SettingsFile& file)
{
    SettingsSnapshot snapshot;
    for (const SettingsFile::Value& v : exitValues(SavedSettings{}))
        snapshot.insert(snapshotKey(v), file.value(v.section, v.key.constData()));
    return snapshot;
}

void writeChangedSettings(SettingsFile& file, const SavedSettings& s, const SettingsSnapshot& start)
{
    QList<SettingsFile::Value> values = exitValues(s);
    for (SettingsFile::Value& v : values)
        v.onlyIfMissing = start.value(snapshotKey(v)) == v.value;
    file.writeValues(values);
}

bool flagIsSet(int value)
{
    return (value & 0xFF) != 0;
}

} // namespace halvex
