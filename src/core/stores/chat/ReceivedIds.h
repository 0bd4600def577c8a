#pragma once

#include <QSet>
#include <QString>

#include <deque>
#include <memory>

namespace corvane {

// An insertion-ordered set of message ids: the duplicate filter of the chat
// store. Copies share their data until one of them changes (then the changed
// copy takes its own), so a store that moves its set into the next state
// record changes it in place even when it holds 100,000 ids.
class ReceivedIds {
public:
    bool contains(const QString &id) const;
    qsizetype size() const;
    // Appends `id` unless it is already present (it then keeps its place).
    void insert(const QString &id);
    // Drops the oldest ids until at most `limit` remain.
    void trimTo(qsizetype limit);
    // Oldest first.
    std::deque<QString> ordered() const;

    friend bool operator==(const ReceivedIds &a, const ReceivedIds &b) { return a.ordered() == b.ordered(); }

private:
    struct Data {
        QSet<QString> members;
        std::deque<QString> order;
    };
    Data &mutableData();
    std::shared_ptr<Data> d_;
};

} // namespace corvane
