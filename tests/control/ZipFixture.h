#pragma once

// Zip archives made by the tests, with libzip: plain, folders, links and encrypted members.
#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/stat.h>
#include <zip.h>

namespace halvex::test {

struct ZipEntry {
    enum Kind { File, Folder, Link, Encrypted };
    QByteArray name;
    QByteArray data; // a link's target
    Kind kind = File;
};

// Writes an archive of the entries to path; false when libzip could not.
inline bool makeZip(const QString& path, const QList<ZipEntry>& entries)
{
    int error = 0;
    zip_t* zip = zip_open(path.toLocal8Bit().constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    for (const ZipEntry& e : entries) {
        zip_int64_t index = -1;
        if (e.kind == ZipEntry::Folder) {
            index = zip_dir_add(zip, e.name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(zip, e.data.constData(), zip_uint64_t(e.data.size()), 0);
            index = source ? zip_file_add(zip, e.name.constData(), source, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0)
                zip_source_free(source);
        }
        bool ok = index >= 0;
        if (ok && e.kind == ZipEntry::Link)
            ok = zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                  zip_uint32_t(S_IFLNK | 0777) << 16) == 0;
        if (ok && e.kind == ZipEntry::Encrypted)
            ok = zip_file_set_encryption(zip, zip_uint64_t(index),
                                         zip_encryption_method_supported(ZIP_EM_AES_256, 1)
                                             ? ZIP_EM_AES_256
                                             : ZIP_EM_TRAD_PKWARE,
                                         "secret") == 0;
        if (!ok) {
            zip_discard(zip);
            return false;
        }
    }
    return zip_close(zip) == 0;
}

} // namespace halvex::test
