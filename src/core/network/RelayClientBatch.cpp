// The batch routes: one request carrying frames to several recipients, or
// several acknowledgements.
#include "network/RelayClient.h"

#include "logging/Log.h"
#include "protocol/Routes.h"

namespace corvane {
namespace {

QString route(std::string_view path)
{
    // This file keeps its own copy of the route conversion in an unnamed namespace, with the
    // explicit size since a string_view need not end in a null character.
    return QString::fromLatin1(path.data(), static_cast<qsizetype>(path.size()));
}

} // namespace

QCoro::Task<protocol::SendBatchAnswer> RelayClient::sendBatch(protocol::SendBatchRequest batch)
{
    // The frame count is recorded so the answer can be matched to it. Results pair with frames by
    // position only.
    const std::size_t count = batch.messages.size();
    try {
        auto posting = httpPost(route(protocol::route::kSendBatch), batch.toJson());
        const protocol::Json answer = co_await posting;
        protocol::SendBatchAnswer read = protocol::SendBatchAnswer::fromJson(answer);
        // A count mismatch is a failure, for example 2 results for 3 frames. It is thrown after
        // httpPost, so it never emits refusedAsUser.
        if (read.results.size() != count) {
            throw RelayError(QStringLiteral("the relay answered ") + QString::number(read.results.size()) +
                             QStringLiteral(" results for ") + QString::number(count) + QStringLiteral(" frames"));
        }
        _log(QStringLiteral("Batch of ") + QString::number(count) + QStringLiteral(" frames sent"));
        co_return read;
    } catch (const std::exception &e) {
        _log(QStringLiteral("ERROR: sendBatch failed: ") + QString::fromUtf8(e.what()));
        throw;
    }
}

QCoro::Task<protocol::AckBatchAnswer> RelayClient::sendAckBatch(protocol::AckBatchRequest batch)
{
    const std::size_t count = batch.acks.size();
    try {
        auto posting = httpPost(route(protocol::route::kAckBatch), batch.toJson());
        const protocol::Json answer = co_await posting;
        protocol::AckBatchAnswer read = protocol::AckBatchAnswer::fromJson(answer);
        // As in sendBatch, outcomes pair with acknowledgements by position, so a count that
        // differs is treated as a failure and rethrown.
        if (read.results.size() != count) {
            throw RelayError(QStringLiteral("the relay answered ") + QString::number(read.results.size()) +
                             QStringLiteral(" outcomes for ") + QString::number(count) +
                             QStringLiteral(" acknowledgements"));
        }
        co_return read;
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: sendAckBatch failed: ") + QString::fromUtf8(e.what()));
        throw;
    }
}

// Nothing is caught or logged here; a failed post reaches the caller.
QCoro::Task<void> RelayClient::sendBatchItem(protocol::BatchItem item)
{
    // std::visit calls toJson on whichever record type the item holds.
    protocol::Json body = std::visit([](const auto &record) { return record.toJson(); }, item);
    auto posting = httpPost(route(protocol::route::kSend), std::move(body));
    co_await posting;
}

} // namespace corvane
