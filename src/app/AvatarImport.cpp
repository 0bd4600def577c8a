#include "AvatarImport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>

namespace corvane {
namespace {

// A new name for every picture, so a view still showing the old one reloads
// instead of keeping its cached copy: past every copy in the folder, and
// never below the clock's milliseconds, so a folder emptied by a logout does
// not hand out a name a view may still hold from before.
qint64 nextAvatarNumber(const QString &dir)
{
    qint64 next = QDateTime::currentMSecsSinceEpoch();
    const QStringList names = QDir(dir).entryList({QStringLiteral("avatar-*.png")}, QDir::Files);
    for (const QString &name : names) {
        bool isNumber = false;
        const qint64 number = name.mid(7, name.size() - 11).toLongLong(&isNumber);
        if (isNumber && number >= next) {
            next = number + 1;
        }
    }
    return next;
}

} // namespace

AvatarImport importAvatar(const QString &source, const QString &dir)
{
    QImageReader reader(source);
    reader.setAutoTransform(true);
    // A large photo is decoded at the size it is kept at when the format
    // allows it (JPEG does), not at full size first.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kAvatarMaxSide || size.height() > kAvatarMaxSide)) {
        reader.setScaledSize(size.scaled(kAvatarMaxSide, kAvatarMaxSide, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    if (image.width() > kAvatarMaxSide || image.height() > kAvatarMaxSide) {
        image = image.scaled(kAvatarMaxSide, kAvatarMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (!QDir().mkpath(dir)) {
        return {};
    }
    const QString path = QDir(dir).filePath(QStringLiteral("avatar-%1.png").arg(nextAvatarNumber(dir)));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        return {};
    }
    return AvatarImport{path};
}

bool isInside(const QString &path, const QString &dir)
{
    const QString base = QDir::cleanPath(QDir(dir).absolutePath()) + u'/';
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).startsWith(base);
}

} // namespace corvane
