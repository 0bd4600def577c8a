/*
 * Folds text for accent- and case-insensitive search through a table of 65,536 entries, built once
 * on first use. The table maps each UTF-16 unit to its case-folded base letter, or to 0 to drop
 * it. assign() keeps the folded units together with their original positions, so match ranges map
 * back to the original text.
 */
#include "TextFold.h"

#include <array>

namespace corvane {
namespace {

// Every UTF-16 unit's folded form, or 0 to drop it. Built once, read-only after.
using FoldTable = std::array<char16_t, 0x10000>;

char16_t baseOf(char16_t unit)
{
    QChar c(unit);
    // A precomposed letter's canonical decomposition starts with its base
    // letter (which may itself be precomposed: "ǖ" is "ü" + macron).
    while (c.decompositionTag() == QChar::Canonical) {
        const QString parts = c.decomposition();
        // The loop stops when a decomposition is empty or does not change the character, so it
        // cannot run forever.
        if (parts.isEmpty() || parts.at(0) == c) {
            break;
        }
        c = parts.at(0);
    }
    return c.unicode();
}

FoldTable buildTable()
{
    FoldTable table{};
    for (char32_t u = 0; u < 0x10000; ++u) {
        const auto unit = char16_t(u);
        const QChar c(unit);
        if (c.isSurrogate()) {
            // Surrogate halves are copied unchanged, because a lone half has no letter to fold.
            table[u] = unit;
            continue;
        }
        const QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing) {
            table[u] = 0;
            continue;
        }
        // U+0000 also folds to 0, so it is dropped like a mark.
        table[u] = QChar(baseOf(unit)).toCaseFolded().unicode();
    }
    return table;
}

const FoldTable &foldTable()
{
    static const FoldTable table = buildTable();
    return table;
}

} // namespace

void FoldedText::assign(QStringView text)
{
    const FoldTable &table = foldTable();
    m_folded.clear();
    m_origin.clear();
    m_folded.reserve(size_t(text.size()));
    m_origin.reserve(size_t(text.size()));
    m_originalLength = text.size();
    const char16_t *units = text.utf16();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t folded = table[units[i]];
        if (folded != 0) {
            // For "e" followed by U+0301 and then "x", the folded text is "ex" and the origins are
            // [0, 2]. originalEnd(0, 1) is then 2, which covers the accent.
            m_folded.push_back(folded);
            m_origin.push_back(i);
        }
    }
}

QString foldedNeedle(const QString &searchText)
{
    FoldedText folded;
    // Trimming before folding keeps surrounding spaces from stopping a match.
    folded.assign(searchText.trimmed());
    return folded.text().toString();
}

} // namespace corvane
