#pragma once

#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <optional>

namespace corvane::testing {

// Runs the event loop until `store` has finished its first load.
template <typename Store>
void waitLoaded(Store &store)
{
    if (!store.isLoaded()) {
        QSignalSpy spy(&store, &Store::loaded);
        ASSERT_TRUE(spy.wait(5000));
    }
}

// Runs `task` to its end and gives the message of the error it ended with, or
// nothing when it succeeded. (Waiting on a failing task directly would keep
// the waiting loop running forever.)
inline std::optional<QString> failureOf(QCoro::Task<> task)
{
    auto catcher = [](QCoro::Task<> inner) -> QCoro::Task<std::optional<QString>> {
        try {
            co_await inner;
        } catch (const std::exception &e) {
            co_return QString::fromUtf8(e.what());
        }
        co_return std::nullopt;
    };
    return QCoro::waitFor(catcher(std::move(task)));
}

} // namespace corvane::testing
