/*
 * Names the update statuses and derives a new state from an old one plus a set of changes, leaving
 * the original untouched.
 */
#include "stores/update/UpdateState.h"

namespace corvane {

QString updateStatusName(UpdateStatus status)
{
    // Every enumerator returns inside the switch; the empty string below is reached only by a
    // value outside the enum, such as one made by a cast.
    switch (status) {
    case UpdateStatus::idle:
        return QStringLiteral("idle");
    case UpdateStatus::checking:
        return QStringLiteral("checking");
    case UpdateStatus::available:
        return QStringLiteral("available");
    case UpdateStatus::downloading:
        return QStringLiteral("downloading");
    case UpdateStatus::extracting:
        return QStringLiteral("extracting");
    case UpdateStatus::ready:
        return QStringLiteral("ready");
    case UpdateStatus::error:
        return QStringLiteral("error");
    }
    return QString();
}

// An outer optional says whether a field changes at all, and the inner optional is its new value,
// so a change can also reset a field to none. errorMessage is assigned unconditionally, which is
// what clears it.
UpdateState UpdateState::copyWith(const Changes &changes) const
{
    UpdateState next = *this;
    if (changes.status) {
        next.status = *changes.status;
    }
    if (changes.latestVersion) {
        next.latestVersion = *changes.latestVersion;
    }
    if (changes.changelog) {
        next.changelog = *changes.changelog;
    }
    if (changes.fileSize) {
        next.fileSize = *changes.fileSize;
    }
    if (changes.downloadProgress) {
        next.downloadProgress = *changes.downloadProgress;
    }
    next.errorMessage = changes.errorMessage;
    return next;
}

} // namespace corvane
