/*
 * Keeps the message field's state for one chat: the draft text is read from Drafts under the
 * current chat id, and each edit both updates the trimmed character count behind the length,
 * nearLimit and tooLong properties and stores the untrimmed text back as that chat's draft.
 */
#include "Composer.h"

#include "AppRoot.h"
#include "stores/Drafts.h"
#include "stores/chat/MessageLength.h"

namespace corvane {

Composer::Composer(QObject *parent) : Composer(&AppRoot::instance().drafts(), parent) {}

Composer::Composer(Drafts *drafts, QObject *parent) : QObject(parent), m_drafts(drafts)
{
    if (m_drafts) {
        // Drafts that finish loading after the chat id was set still reach QML as a new draft.
        connect(m_drafts.data(), &Drafts::loaded, this, &Composer::draftChanged);
    }
}

void Composer::setChatId(const QString &chatId)
{
    if (chatId == m_chatId) {
        return;
    }
    m_chatId = chatId;
    Q_EMIT chatIdChanged();
    Q_EMIT draftChanged();
}

QString Composer::draft() const
{
    return m_drafts ? m_drafts->text(m_chatId) : QString();
}

int Composer::maxLength()
{
    return int(kMaxMessageLength);
}

void Composer::edited(const QString &text)
{
    const int length = int(characterCount(text.trimmed()));
    if (length != m_length) {
        m_length = length;
        Q_EMIT textChanged();
    }
    // Without a chat id there is no key to store under, but the length still follows the edit.
    if (m_drafts && !m_chatId.isEmpty()) {
        m_drafts->setText(m_chatId, text);
    }
}

} // namespace corvane
