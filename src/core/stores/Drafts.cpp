#include "stores/Drafts.h"
#include "stores/chat/CoalescedRuns.h"

#include "storage/SecureStorage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <qcoro/qcorosignal.h>

namespace corvane {

Drafts::Drafts(SecureStorage &secure, QObject *parent)
    : QObject(parent), m_secure(secure), m_saves(std::make_unique<CoalescedRuns>([this] { return saveOnce(); }))
{
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(500);
    QObject::connect(&m_saveTimer, &QTimer::timeout, this, [this] { m_saves->request(); });
    QTimer::singleShot(0, this, [this] { load(); });
}

Drafts::~Drafts() = default;

QCoro::Task<> Drafts::load()
{
    QPointer<Drafts> alive(this);
    auto reading = m_secure.read(QString::fromLatin1(kEntry));
    const std::optional<QString> stored = co_await reading;
    if (!alive) {
        co_return;
    }
    if (stored) {
        const QJsonObject object = QJsonDocument::fromJson(stored->toUtf8()).object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // A draft typed before the load ended stays.
            if (it.value().isString() && !m_texts.contains(it.key())) {
                m_texts.insert(it.key(), it.value().toString());
            }
        }
    }
    m_loaded = true;
    Q_EMIT loaded();
    if (m_dirty) {
        m_saves->request();
    }
}

void Drafts::setText(const QString &chatId, const QString &text)
{
    const bool blank = text.trimmed().isEmpty();
    if (blank ? !m_texts.contains(chatId) : m_texts.value(chatId) == text) {
        return;
    }
    if (blank) {
        m_texts.remove(chatId);
    } else {
        m_texts.insert(chatId, text);
    }
    m_dirty = true;
    m_saveTimer.start();
}

QCoro::Task<> Drafts::saveOnce()
{
    // Before the load, a write would drop the stored drafts of other chats.
    if (!m_loaded || !m_dirty) {
        co_return;
    }
    m_dirty = false;
    QJsonObject object;
    for (auto it = m_texts.cbegin(); it != m_texts.cend(); ++it) {
        object.insert(it.key(), it.value());
    }
    auto writing = m_secure.write(QString::fromLatin1(kEntry),
                                  QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    co_await writing;
}

QCoro::Task<> Drafts::flush()
{
    m_saveTimer.stop();
    if (!m_loaded) {
        co_await qCoro(this, &Drafts::loaded);
    }
    if (m_dirty) {
        auto writing = saveOnce();
        co_await writing;
    }
    // The key store runs its operations in the order asked: once this read
    // is answered, every write before it (a save already running too) is done.
    auto barrier = m_secure.read(QString::fromLatin1(kEntry));
    co_await barrier;
}

} // namespace corvane
