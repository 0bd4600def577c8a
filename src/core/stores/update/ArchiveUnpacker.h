#pragma once

#include <QString>

#include <stdexcept>

namespace corvane {

// A release archive that cannot be unpacked safely, or could not be read.
class UnpackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Unpacks the ZIP archive into `target` (created; it must not exist yet).
// Only folders, regular files and symbolic links that stay inside `target`
// are accepted: an absolute path, a ".." component, a link leading out of
// `target`, a hard link or a device refuses the whole archive. Permissions
// keep at most rwx for the owner and r-x for others (no set-id bits). On any
// failure `target` is removed again, so nothing of a refused archive stays.
void unpackArchive(const QString &archive, const QString &target);

} // namespace corvane
