#pragma once

#include "platform/BytePath.h"

#include "control/ApiError.h"
#include "protocol/Opcodes.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <optional>

namespace halvex {

class ImageLibrary;
class Server;

// A named list of the library's images for the four drives: none, one, or a sequence
// that the drive steps through ("disk 1 of 4"); the first is the one a load inserts.
struct DiskSet {
    QByteArray name;
    std::array<QList<QByteArray>, kDriveCount> drives;
    bool isEmpty() const;
};

// The sets of an image library: one small text file per set, NAME.set in the library's
// folder, so that they travel with the images. A file holds one line per drive that the
// set fills, "drive N = IMAGE, IMAGE, ..."; '#' starts a comment line. Image names are
// written as the API writes them (ImageLibrary::textName), with ',', control bytes and
// spaces at either end as "%XX" too. Files are written whole: a hidden temporary file,
// synced, renamed over the old one. Every name is checked against the library's name
// rules when a file is read, so a hand-edited set cannot reach outside the folder.
class DiskSets final {
public:
    static constexpr qint64 kMaxFileBytes = 64 * 1024;

    explicit DiskSets(const BytePath& folder);
    ~DiskSets();
    DiskSets(const DiskSets&) = delete;
    DiskSets& operator=(const DiskSets&) = delete;

    // The set name rules: those of an image name, and room for ".set".
    static std::optional<ApiError> checkName(const QByteArray& name);
    // Whether a file name of the folder is a set's file (an image's name never is).
    static bool isSetFileName(const QByteArray& fileName);

    // The file's text for a set, and a set from a file's text (refused, with the line,
    // when a line is not a drive's or an image name breaks the library's rules).
    static QByteArray format(const DiskSet& set);
    static std::optional<ApiError> parse(const QByteArray& text, DiskSet* set);

    // The sets' names, sorted.
    QList<QByteArray> names() const;
    std::optional<ApiError> read(const QByteArray& name, DiskSet* set) const;
    // Writes the set, replacing one of that name (*replaced says so).
    std::optional<ApiError> write(const DiskSet& set, bool* replaced = nullptr) const;
    std::optional<ApiError> remove(const QByteArray& name) const;

private:
    int dirFd_ = -1;
    QString problem_;
};

// Names as a person orders them: runs of digits by their value ("Disk 2" before
// "Disk 10"), letters without regard to case ("Side A" before "side B"), and a name
// without a number before the same name with one ("Game" before "Game 2").
bool naturalLess(const QByteArray& a, const QByteArray& b);
// A set made of a zip archive's images, in natural order, as drive 0's sequence; named
// after the archive without ".zip".
DiskSet suggestedSet(const QByteArray& archiveName, QList<QByteArray> images);

// Where each drive is in the sequence of the set it was last loaded from. Kept in
// memory beside the Server (one for the run, on its thread), shared by the window and
// the control API. A drive is at the place of the image it holds: one inserted by hand
// from the same sequence moves it there, any other image leaves the drive without one.
class DriveSequences final : public QObject {
    Q_OBJECT
public:
    struct Position {
        QByteArray set;
        QList<QByteArray> images;
        int index = 0;
    };

    explicit DriveSequences(QObject* parent = nullptr) : QObject(parent) {}
    // The one of this server, made at first use.
    static DriveSequences& of(Server& server);
    // The one of this server; null before its first use.
    static const DriveSequences* find(const Server& server);

    void set(int n, const QByteArray& set, const QList<QByteArray>& images, int index);
    // The sequence of drive n as it holds the library image current (empty: no library
    // image); nullopt when it holds none of its sequence's images or the sequence has one
    // image only.
    std::optional<Position> position(int n, const QByteArray& current) const;
    // The image delta places on from current (+1 next, -1 previous), going round from the
    // last to the first and from the first to the last; nullopt without a sequence.
    std::optional<int> step(int n, const QByteArray& current, int delta) const;

signals:
    // A front end saved or removed a set: the others show the list again.
    void setsChanged();

private:
    std::array<Position, kDriveCount> drives_;
};

// What a set's load did: the image each drive got (empty: left as it was), the set's
// images the library lacks, and the drives that kept their disk, with why.
struct SetLoad {
    struct Failure {
        int drive = 0;
        QByteArray image;
        QString reason;
    };
    std::array<QByteArray, kDriveCount> inserted;
    QList<QByteArray> missing;
    QList<Failure> failed;
};

// Puts the library's image into drive n as an operator's insert does (between the CoCo's
// requests, with the drive's sound and lights); refused when another drive holds it or
// another program holds the file. On the Server's thread.
std::optional<ApiError> insertLibraryImage(Server& server, const ImageLibrary& library, int n,
                                           const QByteArray& name);
// One insert per drive that the set fills (its first image that the library holds); the
// drives it leaves empty keep their disks. Disks that change places between drives are
// taken out first. On the Server's thread.
SetLoad loadSet(Server& server, const ImageLibrary& library, const DiskSet& set);
// A set of what the drives hold now (a drive in a sequence: its whole sequence); the
// drives whose image is not in the library are named in *outside.
DiskSet currentDrives(Server& server, const ImageLibrary& library, QList<int>* outside);

} // namespace halvex
