#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace corvane::history {

// The file beside the history ("history.sqlite-pending") that holds small
// saves not yet written into its tables, in order. Appending a save to it and
// waiting for the disk writes a few hundred bytes where a commit of the tables
// rewrites whole pages; the saves are written into the tables together later
// (see HistoryDatabase).
//
// Layout: a 16-byte header ("CVPS", version 1, the generation as 64 bits,
// little-endian), then records: a 32-bit length, the save, and a SHA-256 over
// the generation, the length and the save. A record cut short or damaged by a
// crash ends the file: it and anything after it are dropped. A save is only
// reported done once its record is on the disk, so nothing after it had been
// reported done.
//
// Each generation is written into the tables once: the history notes the
// generation it wrote in the same transaction, and a file whose generation is
// not newer than that holds nothing left to write.
class PendingSaves {
public:
    PendingSaves() = default;
    ~PendingSaves();
    PendingSaves(const PendingSaves &) = delete;
    PendingSaves &operator=(const PendingSaves &) = delete;

    // Opens or creates the file (0600) and reads the records of a generation
    // newer than `written`. False when the file cannot be opened for writing:
    // the history then commits every save itself.
    bool open(const QString &path, quint64 written);
    void close();

    // Whether saves can be appended.
    bool isUsable() const { return m_fd >= 0 && m_usable; }
    const std::vector<QByteArray> &records() const { return m_records; }
    quint64 generation() const { return m_generation; }
    qint64 size() const { return m_size; }

    // Appends one save and waits until it is on the disk. False when it could
    // not: nothing of it counts then, and lastError() says why.
    bool append(const QByteArray &save);
    const QString &lastError() const { return m_lastError; }
    // Empties the file for the next generation, once the records were written
    // into the tables. When that fails the file stops taking saves.
    void restart(quint64 generation);

private:
    bool writeAll(const QByteArray &bytes, qint64 at);

    int m_fd = -1;
    bool m_usable = false;
    quint64 m_generation = 0;
    qint64 m_size = 0;
    std::vector<QByteArray> m_records;
    QString m_lastError;
};

} // namespace corvane::history
