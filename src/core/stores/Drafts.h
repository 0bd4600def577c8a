#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <memory>

namespace corvane {

class CoalescedRuns;
class SecureStorage;

// What the user began to write in each chat and has not sent: kept when they
// switch chats and across restarts. The texts are an entry of the secure key
// store ("cv_drafts_1", a JSON object from chat id to text), sealed like the
// keys, and written a moment after the last change (at once by flush()).
class Drafts : public QObject {
    Q_OBJECT

public:
    // Starts reading the stored drafts.
    explicit Drafts(SecureStorage &secure, QObject *parent = nullptr);
    ~Drafts() override;

    bool isLoaded() const { return m_loaded; }
    QString text(const QString &chatId) const { return m_texts.value(chatId); }
    // An empty (or blank) text drops the chat's draft.
    void setText(const QString &chatId, const QString &text);
    // Forgets every draft in memory (logout erased the stored ones).
    void clear()
    {
        m_texts.clear();
        m_dirty = false;
        m_saveTimer.stop();
    }
    // Completes once every change so far is written.
    QCoro::Task<> flush();

    // How long after the last change the drafts are written.
    void setSaveDelay(std::chrono::milliseconds delay) { m_saveTimer.setInterval(delay); }

    static constexpr const char *kEntry = "cv_drafts_1";

Q_SIGNALS:
    void loaded();

private:
    QCoro::Task<> load();
    QCoro::Task<> saveOnce();

    SecureStorage &m_secure;
    QHash<QString, QString> m_texts;
    QTimer m_saveTimer;
    std::unique_ptr<CoalescedRuns> m_saves;
    bool m_loaded = false;
    bool m_dirty = false;
};

} // namespace corvane
