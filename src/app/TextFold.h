#pragma once

#include <QString>
#include <QStringView>

#include <vector>

namespace corvane {

// Text folded for searching: lower case and without accents, so that
// "Élan", "elan" and "ÉLAN" are the same. Folding maps each UTF-16 unit to
// one unit or drops it (a combining accent), and keeps where each folded unit
// came from, so a match in the folded text is a range of the original.
class FoldedText {
public:
    // Folds `text`, reusing this object's buffers.
    void assign(QStringView text);

    QStringView text() const { return QStringView(m_folded.data(), qsizetype(m_folded.size())); }
    // The range of the original text that folded units [from, from + length)
    // came from; the end takes in the accents that follow the last of them.
    qsizetype originalStart(qsizetype from) const { return m_origin[size_t(from)]; }
    qsizetype originalEnd(qsizetype from, qsizetype length) const
    {
        const auto next = size_t(from + length);
        return next < m_origin.size() ? m_origin[next] : m_originalLength;
    }

private:
    std::vector<char16_t> m_folded;
    std::vector<qsizetype> m_origin;
    qsizetype m_originalLength = 0;
};

// The search text folded the same way, trimmed.
QString foldedNeedle(const QString &searchText);

} // namespace corvane
