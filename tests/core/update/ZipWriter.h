#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace corvane::test {

// One entry of a test archive: a file (with its content and mode), a folder
// (name ending in "/") or a symbolic link (`linkTarget` set).
struct ZipEntry {
    QString name;
    QByteArray content{};
    int mode = 0644;
    QString linkTarget{};
};

// Writes a ZIP archive with exactly these entries, names as given (".." and
// absolute ones included), through libarchive.
void writeZip(const QString &path, const std::vector<ZipEntry> &entries);

} // namespace corvane::test
