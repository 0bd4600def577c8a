// Cost of the crypto operations the client runs, through the C interface and
// through the facade. After the table it prints the ratios the project targets:
//   same-chain ratchet round <= 0.5 x one X25519 scalar multiplication
//   new-chain ratchet round  <= 3 x one X25519
//   facade overhead          <= 20 % over the C call
#include "CryptoCalls.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

using namespace bench;
using corvane::CryptoFFI;
using corvane::CryptoMap;

namespace {

// One 100-byte plaintext of repeated 'm' serves every C benchmark, and kQPlaintext is built from
// it, so the C and facade figures time the same input.
const std::string kPlaintext(100, 'm');

// A function-local static, built on the first call from the single path REAL_CRYPTO_PATH and
// shared by every F_ benchmark and by fSession.
CryptoFFI &facade()
{
    static CryptoFFI ffi(QStringList{QStringLiteral(REAL_CRYPTO_PATH)});
    return ffi;
}

// ---- through the C interface -------------------------------------------------

void C_X25519(benchmark::State &state)
{
    // The keypairs are made before the loop, so each iteration times one shared-secret call of a's
    // secret with b's public key. This is the X25519 figure that main divides the ratchet rounds
    // by.
    const CKeys a = cKeypair(), b = cKeypair();
    for (auto _ : state) {
        benchmark::DoNotOptimize(take(cv_shared_secret(a.sec.c_str(), b.pub.c_str())));
    }
}

void C_Ed25519Sign(benchmark::State &state)
{
    const CIdentity id = cIdentity();
    for (auto _ : state) {
        benchmark::DoNotOptimize(take(cv_sign(kPlaintext.c_str(), id.edSec.c_str())));
    }
}

void C_Ed25519Verify(benchmark::State &state)
{
    const CIdentity id = cIdentity();
    // The signature is made once outside the loop, so the loop times verification alone.
    const std::string sig = take(cv_sign(kPlaintext.c_str(), id.edSec.c_str()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(take(cv_verify(kPlaintext.c_str(), sig.c_str(), id.edPub.c_str())));
    }
}

void C_LegacyEncryptDecrypt(benchmark::State &state)
{
    const CKeys a = cKeypair(), b = cKeypair();
    // The secret is derived once, so each iteration times one encrypt and one decrypt together,
    // and the figure is their sum.
    const std::string secret = take(cv_shared_secret(a.sec.c_str(), b.pub.c_str()));
    for (auto _ : state) {
        const std::string env = take(cv_encrypt(secret.c_str(), a.pub.c_str(), kPlaintext.c_str()));
        benchmark::DoNotOptimize(take(cv_decrypt(secret.c_str(), env.c_str())));
    }
}

void C_X3dhInitiateRespond(benchmark::State &state)
{
    const CIdentity a = cIdentity(), b = cIdentity();
    const CKeys spk = cKeypair(), otk = cKeypair();
    for (auto _ : state) {
        // Each iteration runs both sides with a one-time prekey. The JSON parse of the initiate
        // result and the lookup of "ephemeral_public" fall inside the timed loop.
        const auto init = nlohmann::json::parse(take(
            cv_x3dh_initiate(a.xSec.c_str(), a.xPub.c_str(), b.xPub.c_str(), spk.pub.c_str(), otk.pub.c_str())));
        benchmark::DoNotOptimize(take(cv_x3dh_respond(b.xSec.c_str(), spk.sec.c_str(), otk.sec.c_str(),
                                                      a.xPub.c_str(),
                                                      init["ephemeral_public"].get<std::string>().c_str())));
    }
}

void C_RatchetRoundSameChain(benchmark::State &state)
{
    // The session is set up once, and cRound updates it in place. Alice sends every round, so all
    // rounds after the first stay on her one sending chain.
    CSession s = cSession();
    for (auto _ : state) {
        cRound(s.alice, s.bob, kPlaintext);
    }
}

void C_RatchetRoundNewChain(benchmark::State &state)
{
    CSession s = cSession();
    bool aliceSends = true;
    for (auto _ : state) {
        // Turns alternate, so every message opens a new chain.
        if (aliceSends) {
            cRound(s.alice, s.bob, kPlaintext);
        } else {
            cRound(s.bob, s.alice, kPlaintext);
        }
        // The sender flips every iteration. For example, iterations 1, 2 and 3 are Alice, Bob and
        // Alice, so each message answers the previous one.
        aliceSends = !aliceSends;
    }
}

// ---- through the facade --------------------------------------------------------

const QString kQPlaintext = QString::fromStdString(kPlaintext);

// Each side's ratchet state as the string the facade returns. fRound overwrites both fields after
// every call.
struct FSession {
    QString alice, bob;
};

FSession fSession()
{
    // This repeats the C session setup without a one-time prekey, since std::nullopt is passed on
    // both sides.
    const CryptoMap a = facade().generateIdentity(), b = facade().generateIdentity();
    const CryptoMap spk = facade().generateKeypair();
    const CryptoMap init = facade().x3dhInitiate(a["x25519_secret"], a["x25519_public"], b["x25519_public"],
                                                 spk["public_key"], std::nullopt);
    const QString bobSecret = facade().x3dhRespond(b["x25519_secret"], spk["secret_key"], std::nullopt,
                                                   a["x25519_public"], init["ephemeral_public"]);
    // Alice starts from the initiator's shared secret with true, and Bob from the secret that
    // x3dhRespond returned with false.
    return {facade().ratchetInit(init["shared_secret"], true), facade().ratchetInit(bobSecret, false)};
}

void fRound(QString &from, QString &to)
{
    const CryptoMap enc = facade().ratchetEncrypt(from, kQPlaintext);
    // The new state must be stored before the next round, or the next encrypt would start again
    // from the old state.
    from = enc["state"];
    const QString &message = enc["message"];
    // The header key is read as in cRound, so the two rounds differ only by the facade.
    const QString header = QString::fromStdString(headerKeyOf(message.toStdString()));
    // The DH step comes before decrypt, taking the header key read from the message, and its
    // returned state is what decrypt is given.
    to = facade().ratchetDhStep(to, header);
    const CryptoMap dec = facade().ratchetDecrypt(to, message);
    to = dec["state"];
}

void F_X25519(benchmark::State &state)
{
    const CryptoMap a = facade().generateKeypair(), b = facade().generateKeypair();
    for (auto _ : state) {
        // The keypairs are made outside the loop, as in C_X25519, so only the facade's
        // sharedSecret is timed.
        benchmark::DoNotOptimize(facade().sharedSecret(a["secret_key"], b["public_key"]));
    }
}

void F_Ed25519Sign(benchmark::State &state)
{
    const CryptoMap id = facade().generateIdentity();
    for (auto _ : state) {
        benchmark::DoNotOptimize(facade().sign(kQPlaintext, id["ed25519_secret"]));
    }
}

void F_Ed25519Verify(benchmark::State &state)
{
    const CryptoMap id = facade().generateIdentity();
    const QString sig = facade().sign(kQPlaintext, id["ed25519_secret"]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(facade().verify(kQPlaintext, sig, id["ed25519_public"]));
    }
}

void F_LegacyEncryptDecrypt(benchmark::State &state)
{
    const CryptoMap a = facade().generateKeypair(), b = facade().generateKeypair();
    const QString secret = facade().sharedSecret(a["secret_key"], b["public_key"]);
    for (auto _ : state) {
        const QString env = facade().encrypt(secret, a["public_key"], kQPlaintext);
        benchmark::DoNotOptimize(facade().decrypt(secret, env));
    }
}

void F_X3dhInitiateRespond(benchmark::State &state)
{
    const CryptoMap a = facade().generateIdentity(), b = facade().generateIdentity();
    const CryptoMap spk = facade().generateKeypair(), otk = facade().generateKeypair();
    for (auto _ : state) {
        const CryptoMap init = facade().x3dhInitiate(a["x25519_secret"], a["x25519_public"], b["x25519_public"],
                                                     spk["public_key"], otk["public_key"]);
        benchmark::DoNotOptimize(facade().x3dhRespond(b["x25519_secret"], spk["secret_key"], otk["secret_key"],
                                                      a["x25519_public"], init["ephemeral_public"]));
    }
}

void F_RatchetRoundSameChain(benchmark::State &state)
{
    FSession s = fSession();
    for (auto _ : state) {
        fRound(s.alice, s.bob);
    }
}

void F_RatchetRoundNewChain(benchmark::State &state)
{
    FSession s = fSession();
    bool aliceSends = true;
    for (auto _ : state) {
        if (aliceSends) {
            fRound(s.alice, s.bob);
        } else {
            fRound(s.bob, s.alice);
        }
        aliceSends = !aliceSends;
    }
}

// Collects each benchmark's time per iteration so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only RT_Iteration runs are kept, so aggregate rows such as mean or median are left out. A
    // later run with the same name overwrites an earlier one. The runs are still handed on so the
    // console table prints unchanged.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                times[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Adjusted CPU time per iteration, keyed by benchmark name and read by main after the runs
    // finish.
    std::map<std::string, double> times;
};

} // namespace

// The C and F names differ only by their prefix, which the facade loop in main relies on to pair
// them.
BENCHMARK(C_X25519);
BENCHMARK(C_Ed25519Sign);
BENCHMARK(C_Ed25519Verify);
BENCHMARK(C_LegacyEncryptDecrypt);
BENCHMARK(C_X3dhInitiateRespond);
BENCHMARK(C_RatchetRoundSameChain);
BENCHMARK(C_RatchetRoundNewChain);
BENCHMARK(F_X25519);
BENCHMARK(F_Ed25519Sign);
BENCHMARK(F_Ed25519Verify);
BENCHMARK(F_LegacyEncryptDecrypt);
BENCHMARK(F_X3dhInitiateRespond);
BENCHMARK(F_RatchetRoundSameChain);
BENCHMARK(F_RatchetRoundNewChain);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto &t = reporter.times;
    // Gives -1 when either name is missing, for example when a benchmark filter skipped it, or
    // when the divisor is zero. For example, 20 for C_RatchetRoundSameChain over 50 for C_X25519
    // gives 0.400, which meets the 0.5 target.
    auto ratio = [&](const char *a, const char *b) {
        const auto ia = t.find(a), ib = t.find(b);
        return (ia == t.end() || ib == t.end() || ib->second == 0) ? -1.0 : ia->second / ib->second;
    };
    std::printf("\nratios (CPU time per operation)\n");
    std::printf("  same-chain round / X25519 (C)       %6.3f  target <= 0.5\n",
                ratio("C_RatchetRoundSameChain", "C_X25519"));
    std::printf("  new-chain round  / X25519 (C)       %6.3f  target <= 3\n",
                ratio("C_RatchetRoundNewChain", "C_X25519"));
    // Each op is looked up as "F_" plus op over "C_" plus op, so the 1.2 target means at most 20 %
    // more CPU time through the facade.
    for (const char *op : {"X25519", "Ed25519Sign", "Ed25519Verify", "LegacyEncryptDecrypt", "X3dhInitiateRespond",
                           "RatchetRoundSameChain", "RatchetRoundNewChain"}) {
        std::printf("  facade / C  %-24s %6.3f  target <= 1.2\n", op,
                    ratio((std::string("F_") + op).c_str(), (std::string("C_") + op).c_str()));
    }
    benchmark::Shutdown();
    return 0;
}
