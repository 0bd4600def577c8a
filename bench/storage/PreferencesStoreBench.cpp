// Cost of the preferences store with a 20 MB value (a large message history),
// next to the alternative design of rewriting one file atomically per change.
#include "storage/AtomicFile.h"
#include "storage/PreferencesStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace corvane;

namespace {

// 20 MiB, that is 20,971,520 characters; since the history is ASCII, this is also its UTF-8 byte
// count.
constexpr qsizetype kLarge = 20 * 1024 * 1024;

// A JSON-looking history of the given size in characters (ASCII, as most of it is).
QString history(qsizetype size, int variant)
{
    // %1 becomes the variant, so histories 1 and 2 have the same length but different content.
    const QString record =
        QStringLiteral(
            R"({"id":"1700000000000","chatId":"a1b2c3d4","senderId":"e5f6a7b8","text":"see you at nine %1",)"
            R"("type":"text","imagePath":null,"timestamp":1700000000000,"status":"read","isOutgoing":true,)"
            R"("encryptedPayload":null},)")
            .arg(variant);
    QString text;
    text.reserve(size);
    // Whole records are appended while they fit, then spaces pad the text to exactly size
    // characters; a size smaller than one record gives all spaces.
    while (text.size() + record.size() <= size) {
        text += record;
    }
    text += QString(size - text.size(), QLatin1Char(' '));
    return text;
}

void setLargeValue(benchmark::State &state)
{
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath("preferences.sqlite"));
    // Alternating the two values makes each iteration store content different from what is already
    // there.
    const QString values[] = {history(kLarge, 1), history(kLarge, 2)};
    int i = 0;
    for (auto _ : state) {
        store.setString("cv_messages_1", values[i++ % 2]);
        if (!store.flush()) {
            state.SkipWithError("flush failed");
        }
    }
    // The bytes reported are kLarge per iteration, correct because the value is ASCII.
    state.SetBytesProcessed(state.iterations() * kLarge);
}

void setSmallValueBesideLargeOne(benchmark::State &state)
{
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath("preferences.sqlite"));
    // The large value is written and flushed once before the loop, so only the boolean toggles are
    // timed.
    store.setString("cv_messages_1", history(kLarge, 1));
    store.flush();
    bool on = false;
    for (auto _ : state) {
        store.setBool("cv_tor_1", on = !on);
        store.flush();
    }
}

void openWithLargeValue(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.sqlite");
    {
        PreferencesStore store(path);
        store.setString("cv_messages_1", history(kLarge, 1));
    }
    for (auto _ : state) {
        PreferencesStore store(path);
        benchmark::DoNotOptimize(store.getString("cv_messages_1")->size());
    }
}

// The alternative: every change (even a boolean) rewrites the whole file.
void rewriteWholeFileAtomically(benchmark::State &state)
{
    QTemporaryDir dir;
    // Encoding happens once outside the loop, so only the atomic write is timed.
    const QByteArray bytes = history(kLarge, 1).toUtf8();
    for (auto _ : state) {
        if (!writeFileAtomically(dir.filePath("preferences.json"), bytes, 0600)) {
            state.SkipWithError("write failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kLarge);
}

void encodeLargeValueAsUtf8(benchmark::State &state)
{
    const QString value = history(kLarge, 1);
    for (auto _ : state) {
        // toStdString encodes to UTF-8, isolating the cost of converting the 20 MiB value.
        benchmark::DoNotOptimize(value.toStdString().size());
    }
}

} // namespace

// Real time is used because these runs are dominated by file I/O rather than CPU.
BENCHMARK(setLargeValue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(setSmallValueBesideLargeOne)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(openWithLargeValue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rewriteWholeFileAtomically)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encodeLargeValueAsUtf8)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // main is written out instead of using BENCHMARK_MAIN so that a QCoreApplication exists for
    // the whole run.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
