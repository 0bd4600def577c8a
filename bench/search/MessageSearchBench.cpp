// bench_message_search: the chat list's message search over 100,000 messages
// in memory (10 chats), for a word that is rare, one that is common, one with
// an accent and one that is nowhere.

#include "MessageSearch.h"

#include <benchmark/benchmark.h>

#include <iterator>

using namespace corvane;

namespace {

// Ten chats of 10,000 messages each; the per-chat count is kMessages / kChats, so kMessages should
// stay a multiple of kChats.
constexpr int kChats = 10;
constexpr int kMessages = 100000;

const ChatState &history()
{
    // The function-local static builds the history once, on the first call. search() calls it
    // before its timed loop, so building it is never timed and all four benchmarks share it.
    static const ChatState state = [] {
        static const char *const words[] = {"meeting", "tomorrow", "Café", "lunch", "the", "report", "Zürich",
                                            "project", "weekend", "photos", "ready", "thanks", "call", "later"};
        constexpr int wordCount = int(std::size(words));
        ChatState s;
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        for (int c = 0; c < kChats; ++c) {
            const QString id = QStringLiteral("chat%1").arg(c);
            s.chats.append(Chat({.id = id, .name = QStringLiteral("Contact %1").arg(c)}));
            MessageList list;
            list.reserve(kMessages / kChats);
            for (int m = 0; m < kMessages / kChats; ++m) {
                QString text = QStringLiteral("Message %1:").arg(m);
                for (int w = 0; w < 8; ++w) {
                    // The word index is (m * 7 + w * 3 + c) % 14, which varies the text by message
                    // and chat; for example m = 1, w = 2, c = 0 gives 13, "later".
                    text += QLatin1Char(' ') + QString::fromUtf8(words[(m * 7 + w * 3 + c) % wordCount]);
                }
                // For m from 0 to 9999 this is true at m = 0, 997, …, 9970, so each chat has 11
                // needle messages and 110 exist in all.
                if (m % 997 == 0) {
                    text += QStringLiteral(" needle");
                }
                // Timestamps are a minute apart within a chat and offset by c seconds, so with c
                // below 60 no two messages share a timestamp. isOutgoing alternates.
                list.append(Message({.id = QStringLiteral("%1-%2").arg(c).arg(m), .chatId = id,
                                     .senderId = QStringLiteral("me"), .text = text,
                                     .timestamp = start.addSecs(qint64(m) * 60 + c), .isOutgoing = m % 2 == 0}));
            }
            s.messages.insert(id, list);
        }
        return s;
    }();
    return state;
}

void search(benchmark::State &state, const char *needle)
{
    const ChatState &s = history();
    // The queries differ from the stored text in case (NEEDLE against needle) or accent (zurich
    // against Zürich); the results counter shows how many matches come back for each.
    const QString text = QString::fromUtf8(needle);
    qsizetype found = 0;
    for (auto _ : state) {
        found = searchMessages(s, text, 100).size();
        // DoNotOptimize keeps the search result live, so the call is not dropped as unused.
        benchmark::DoNotOptimize(found);
    }
    // found holds the count from the last iteration only.
    state.counters["results"] = double(found);
    state.counters["messages"] = kMessages;
}

BENCHMARK_CAPTURE(search, rare_word, "NEEDLE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, common_word, "meeting")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, accented, "zurich")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, absent, "xylophone")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
