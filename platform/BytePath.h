#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <utility>

namespace halvex {

// A file name as the system knows it: bytes, which need not be UTF-8 (a Latin-1
// "caf\xE9.ini"). It converts to and from QString only by name, so a path cannot pass
// through QFile, QFileInfo or QDir (which would turn such a byte into U+FFFD and name
// another file) without the code saying so.
class BytePath {
public:
    BytePath() = default;
    explicit BytePath(QByteArray bytes) : bytes_(std::move(bytes)) {}

    // A path typed or chosen by a person, or one read by pathFromNative: the reverse of
    // displayText, byte for byte.
    static BytePath fromUserText(const QString& text);
    // The path for messages and for APIs that take text: bytes that are not UTF-8 are
    // kept as lone surrogates (pathFromNative), so fromUserText gives this path back.
    QString displayText() const;

    const QByteArray& bytes() const { return bytes_; }
    const char* c_str() const { return bytes_.constData(); }
    bool isEmpty() const { return bytes_.isEmpty(); }

    // The folder that holds the file ("." for a bare name, "/" for one in the root).
    BytePath folder() const;
    // This path with bytes appended (a suffix such as ".lock"), or a name below it.
    BytePath withSuffix(QByteArrayView suffix) const
    {
        return BytePath(QByteArray(bytes_).append(suffix));
    }
    BytePath child(QByteArrayView name) const;

    friend bool operator==(const BytePath&, const BytePath&) = default;

private:
    QByteArray bytes_;
};

// A per-user folder as the bytes of the environment hold it: $variable when it is an
// absolute path (XDG_CONFIG_HOME, XDG_DATA_HOME), else belowHome in the home folder.
BytePath userFolder(const char* variable, QByteArrayView belowHome);

// Makes the folder and the folders above it that are missing (mode 0777 less the umask);
// false, with errno set, when one cannot be made.
bool makeFolders(const BytePath& folder);

// Replaces the file's contents with text: written to a temporary file beside it, synced
// and renamed over it, so a refused or broken write (a full disk, a size limit) leaves
// the old file whole; the new file keeps the old one's mode, and a symbolic link is
// followed to its target. A folder that allows writing the file but no new one gets the
// file written in place. Makes missing folders. False, with errno set, on failure.
bool replaceFileContents(const BytePath& path, QByteArrayView text);

} // namespace halvex
