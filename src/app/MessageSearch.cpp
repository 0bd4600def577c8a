/*
 * Searches the in-memory history in two passes. The first walks every chat's messages once,
 * folding each text with one reused FoldedText and keeping only a timestamp, chat position, list
 * pointer and index for each match. The second sorts out just the newest `limit` of those and
 * builds a snippet for each with makeHit. Matching looks for the folded needle in the folded text;
 * positions are mapped back to the original text through originalStart and originalEnd.
 */
#include "MessageSearch.h"

#include "TextFold.h"

#include <QSet>

#include <algorithm>
#include <vector>

namespace corvane {
namespace {

// How much of the text a snippet shows before the match, and at most in all.
constexpr qsizetype kLeadIn = 24;
constexpr qsizetype kSnippetLength = 90;

// A match from the first pass; list points into state.messages, so it stays valid only while that
// state is unchanged, which holds within one searchMessages call.
struct Found {
    qint64 time;
    int chat;
    const MessageList *list;
    qsizetype index;
};

// Folds the text again to find the first match, because the shared FoldedText has since been
// reused for other messages.
MessageHit makeHit(const Chat &chat, const Message &message, FoldedText &folded, QStringView needle)
{
    const QString &text = *message.text();
    folded.assign(text);
    const qsizetype at = folded.text().indexOf(needle);
    const qsizetype start = folded.originalStart(at);
    const qsizetype end = folded.originalEnd(at, needle.size());

    // Example: a match at 40 starts the snippet at 16, moved past the first blank between 16 and
    // 40. The end is the later of the match's end and from + 90, capped at the text's end, so a
    // long match is never cut.
    qsizetype from = std::max<qsizetype>(0, start - kLeadIn);
    // Begin at a word when the cut falls inside one.
    if (from > 0) {
        const qsizetype blank = text.indexOf(QLatin1Char(' '), from);
        if (blank >= 0 && blank < start) {
            from = blank + 1;
        }
    }
    const qsizetype to = std::min(text.size(), std::max(end, from + kSnippetLength));

    MessageHit hit;
    hit.chatId = chat.id();
    hit.chatName = chat.name();
    hit.messageId = message.id();
    hit.time = message.timestamp();
    QString snippet = text.mid(from, to - from);
    for (QChar &c : snippet) {
        // Line breaks and tabs become spaces so the snippet stays on one line without changing its
        // length, which keeps matchStart and matchLength correct.
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) {
            c = QLatin1Char(' ');
        }
    }
    const QString ellipsis = QStringLiteral("…");
    hit.matchStart = start - from;
    hit.matchLength = end - start;
    if (from > 0) {
        snippet.prepend(ellipsis);
        // The leading "…" is one UTF-16 unit, so the match moves one position to the right.
        hit.matchStart += ellipsis.size();
    }
    if (to < text.size()) {
        snippet.append(ellipsis);
    }
    hit.snippet = std::move(snippet);
    return hit;
}

} // namespace

QList<MessageHit> searchMessages(const ChatState &state, const QString &searchText, int limit)
{
    const QString needle = foldedNeedle(searchText);
    if (needle.isEmpty() || limit <= 0) {
        return {};
    }
    std::vector<Found> found;
    FoldedText folded;
    QSet<QString> seen;
    for (int c = 0; c < state.chats.size(); ++c) {
        const Chat &chat = state.chats.at(c);
        // The store keeps the first of two chats with one id.
        if (seen.contains(chat.id())) {
            continue;
        }
        seen.insert(chat.id());
        const auto list = state.messages.constFind(chat.id());
        if (list == state.messages.cend()) {
            continue;
        }
        for (qsizetype i = 0; i < list->size(); ++i) {
            const Message &message = list->at(i);
            // Messages without text, and texts shorter than the folded needle, are skipped without
            // folding.
            if (!message.text() || message.text()->size() < needle.size()) {
                continue;
            }
            folded.assign(*message.text());
            if (folded.text().indexOf(needle) >= 0) {
                found.push_back({message.timestamp().toMSecsSinceEpoch(), c, &*list, i});
            }
        }
    }
    // Newest first; of two at the same moment, the later in its chat first.
    const auto newer = [](const Found &a, const Found &b) {
        if (a.time != b.time) {
            return a.time > b.time;
        }
        // Across chats, equal times put the chat listed earlier first, so the order does not
        // depend on the sort.
        return a.chat != b.chat ? a.chat < b.chat : a.index > b.index;
    };
    // partial_sort orders only the first `keep` entries, which is enough because only those become
    // hits.
    const auto keep = std::min<size_t>(found.size(), size_t(limit));
    std::partial_sort(found.begin(), found.begin() + qsizetype(keep), found.end(), newer);

    QList<MessageHit> hits;
    hits.reserve(qsizetype(keep));
    for (size_t i = 0; i < keep; ++i) {
        const Found &f = found[i];
        hits.append(makeHit(state.chats.at(f.chat), f.list->at(f.index), folded, needle));
    }
    return hits;
}

} // namespace corvane
