/*
 * Writes a ZIP archive for tests through libarchive, one header per entry and then its content.
 * Each entry becomes a symbolic link when linkTarget is set, otherwise a folder when its name ends
 * in '/', otherwise a regular file with its own mode and size. An archive that cannot be created
 * raises std::runtime_error.
 */
#include "ZipWriter.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace corvane::test {

void writeZip(const QString &path, const std::vector<ZipEntry> &entries)
{
    archive *writer = archive_write_new();
    archive_write_set_format_zip(writer);
    // The writer is freed before throwing, so the failure path does not leak it.
    if (archive_write_open_filename(writer, QFile::encodeName(path).constData()) != ARCHIVE_OK) {
        archive_write_free(writer);
        throw std::runtime_error("cannot create the test archive");
    }
    for (const ZipEntry &item : entries) {
        archive_entry *entry = archive_entry_new();
        const QByteArray name = item.name.toUtf8();
        archive_entry_set_pathname(entry, name.constData());
        // A link target takes precedence over a trailing '/' in the name.
        if (!item.linkTarget.isEmpty()) {
            const QByteArray target = item.linkTarget.toUtf8();
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, target.constData());
            archive_entry_set_perm(entry, 0777);
        } else if (item.name.endsWith(QLatin1Char('/'))) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
            // Regular files get their size in the header before any data is written.
            archive_entry_set_size(entry, item.content.size());
        }
        archive_write_header(writer, entry);
        // Folders and links carry no content, and neither does an empty file, so no data call is
        // made for them.
        if (!item.content.isEmpty()) {
            archive_write_data(writer, item.content.constData(), static_cast<size_t>(item.content.size()));
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive; freeing alone comes after it.
    archive_write_close(writer);
    archive_write_free(writer);
}

} // namespace corvane::test
