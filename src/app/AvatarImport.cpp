#include "AvatarImport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>

namespace corvane {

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
    // A new name for every picture: a view still showing the old one
    // reloads instead of keeping its cached copy.
    const QString path =
        QDir(dir).filePath(QStringLiteral("avatar-%1.png").arg(QDateTime::currentMSecsSinceEpoch()));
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
