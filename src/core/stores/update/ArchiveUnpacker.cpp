/*
 * Unpacks a ZIP archive into a new folder with libarchive, checking each entry before it is
 * written. The name must be a relative path of plain components. Hard links, and types other than
 * file, folder or symbolic link, refuse the archive. A symbolic link's target must not climb above
 * the archive root. Each checked entry is renamed to target/name and written by libarchive's disk
 * writer with its secure-symlink and no-dot-dot options, file data copied block by block.
 * unpackArchive creates the folder first and removes it on any exception, so a refused entry also
 * discards what earlier entries wrote.
 */
#include "stores/update/ArchiveUnpacker.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace corvane {
namespace {

// Deleters for unique_ptr, so the reader and writer are freed on every throw path below.
struct ReaderFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriterFree {
    void operator()(archive *a) const { archive_write_free(a); }
};

// A relative path made of plain components (no "", ".", ".." or absolute start).
bool isContainedPath(const QString &path)
{
    // A NUL would cut the name short once it is passed on as a C string. A backslash is a
    // separator on Windows. Both are refused outright.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')) ||
        path.contains(QChar(0))) {
        return false;
    }
    QStringList parts = path.split(QLatin1Char('/'));
    // Example: "docs/" splits into "docs" and an empty part, and the empty last part is dropped.
    // "docs//a" keeps an empty middle part and is refused.
    if (parts.size() > 1 && parts.last().isEmpty()) {
        parts.removeLast(); // "folder/"
    }
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            return false;
        }
    }
    return true;
}

// True when a link at `entryPath` pointing to `linkTarget` stays inside the
// archive's folder.
bool linkStaysInside(const QString &entryPath, const QString &linkTarget)
{
    if (linkTarget.isEmpty() || linkTarget.startsWith(QLatin1Char('/'))) {
        return false;
    }
    // Depth starts at the number of folders the link sits in. Example: entry "bin/tool" with
    // target "../lib/x" goes 1, 0, 1, 2 and is kept. Target "../../x" reaches -1 and is refused.
    int depth = static_cast<int>(entryPath.count(QLatin1Char('/')));
    for (const QString &part : linkTarget.split(QLatin1Char('/'))) {
        if (part == QLatin1String("..")) {
            if (--depth < 0) {
                return false;
            }
        } else if (!part.isEmpty() && part != QLatin1String(".")) {
            ++depth;
        }
    }
    return true;
}

QString entryError(const QString &name, const char *why)
{
    // Names are cut to 120 characters to keep error messages bounded.
    return QStringLiteral("Unsafe archive entry \"%1\": %2").arg(name.left(120), QString::fromUtf8(why));
}

void unpackInto(const QString &archivePath, const QString &target)
{
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    archive_read_support_format_zip(reader.get());
    const QByteArray path = QFile::encodeName(archivePath);
    // 64 KiB is the read block size.
    if (archive_read_open_filename(reader.get(), path.constData(), 64 * 1024) != ARCHIVE_OK) {
        throw UnpackError(QStringLiteral("Cannot open the archive: %1")
                              .arg(QString::fromUtf8(archive_error_string(reader.get())))
                              .toStdString());
    }
    std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
    // Entry names are checked above and then written under `target`, an
    // absolute path; libarchive still refuses ".." and writing through links.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // Lets the writer map owner and group names stored in entries to ids on this system.
    archive_write_disk_set_standard_lookup(writer.get());

    archive_entry *entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char *rawName = archive_entry_pathname_utf8(entry);
        // Falls back to the locale-encoded name when the entry has no UTF-8 form.
        const QString name = rawName ? QString::fromUtf8(rawName) : QString::fromLocal8Bit(archive_entry_pathname(entry));
        if (!isContainedPath(name)) {
            throw UnpackError(entryError(name, "absolute path or \"..\" component").toStdString());
        }
        // Hard links are refused even when they point inside the archive.
        if (archive_entry_hardlink(entry) != nullptr) {
            throw UnpackError(entryError(name, "hard link").toStdString());
        }
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char *link = archive_entry_symlink_utf8(entry);
            if (!link || !linkStaysInside(name, QString::fromUtf8(link))) {
                throw UnpackError(entryError(name, "link leading outside the release").toStdString());
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            throw UnpackError(entryError(name, "neither a file, a folder nor a link").toStdString());
        }
        // Example: mode 04777 becomes 0755. Set-id and sticky bits, and write access for group and
        // others, are dropped.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        // The writer only ever sees the checked name placed under target.
        const QByteArray destination = QFile::encodeName(target + QLatin1Char('/') + name);
        archive_entry_set_pathname(entry, destination.constData());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            throw UnpackError(QStringLiteral("Cannot unpack \"%1\": %2")
                                  .arg(name.left(120), QString::fromUtf8(archive_error_string(writer.get())))
                                  .toStdString());
        }
        if (type == AE_IFREG) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            // Offsets are passed on as read, so gaps in sparse entries stay gaps.
            while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    throw UnpackError(QStringLiteral("Cannot write \"%1\": %2")
                                          .arg(name.left(120), QString::fromUtf8(archive_error_string(writer.get())))
                                          .toStdString());
                }
            }
            // The data loop ends on any status other than OK. Anything but end of entry means the
            // data could not be read.
            if (read != ARCHIVE_EOF) {
                throw UnpackError(QStringLiteral("Damaged archive entry \"%1\": %2")
                                      .arg(name.left(120), QString::fromUtf8(archive_error_string(reader.get())))
                                      .toStdString());
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            throw UnpackError(QStringLiteral("Cannot finish \"%1\": %2")
                                  .arg(name.left(120), QString::fromUtf8(archive_error_string(writer.get())))
                                  .toStdString());
        }
    }
    // The header loop also ends on ARCHIVE_WARN or a failure. Any status but end of archive is
    // treated as a damaged archive.
    if (status != ARCHIVE_EOF) {
        throw UnpackError(QStringLiteral("Damaged archive: %1")
                              .arg(QString::fromUtf8(archive_error_string(reader.get())))
                              .toStdString());
    }
    // Closing the disk writer can still fail, so it is checked like each entry.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw UnpackError(QStringLiteral("Cannot unpack: %1")
                              .arg(QString::fromUtf8(archive_error_string(writer.get())))
                              .toStdString());
    }
}

} // namespace

void unpackArchive(const QString &archivePath, const QString &target)
{
    // An existing target is refused, so the cleanup below can only delete a folder this call
    // created.
    if (QFileInfo::exists(target) || !QDir().mkpath(target)) {
        throw UnpackError(QStringLiteral("Cannot create %1").arg(target).toStdString());
    }
    try {
        unpackInto(archivePath, target);
    } catch (...) {
        // Removes the partly written folder, then rethrows the same exception to the caller.
        QDir(target).removeRecursively();
        throw;
    }
}

} // namespace corvane
