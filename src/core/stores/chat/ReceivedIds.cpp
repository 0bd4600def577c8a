/*
 * Implements the shared, copy-on-write id set. Reads treat a null pointer as an empty set. Every
 * change goes through mutableData(), which allocates on the first write and copies when another
 * ReceivedIds still shares the data. `members` answers lookups, and `order` keeps insertion order
 * for trimming.
 */
#include "stores/chat/ReceivedIds.h"

namespace corvane {

bool ReceivedIds::contains(const QString &id) const
{
    return d_ && d_->members.contains(id);
}

qsizetype ReceivedIds::size() const
{
    return d_ ? qsizetype(d_->order.size()) : 0;
}

ReceivedIds::Data &ReceivedIds::mutableData()
{
    if (!d_) {
        d_ = std::make_shared<Data>();
    } else if (d_.use_count() > 1) {
        d_ = std::make_shared<Data>(*d_);
    }
    return *d_;
}

void ReceivedIds::insert(const QString &id)
{
    if (contains(id)) {
        return;
    }
    Data &d = mutableData();
    d.members.insert(id);
    d.order.push_back(id);
}

void ReceivedIds::trimTo(qsizetype limit)
{
    // Returning early avoids copying shared data when nothing would be dropped.
    if (size() <= limit) {
        return;
    }
    Data &d = mutableData();
    while (qsizetype(d.order.size()) > limit) {
        d.members.remove(d.order.front());
        d.order.pop_front();
    }
}

std::deque<QString> ReceivedIds::ordered() const
{
    return d_ ? d_->order : std::deque<QString>{};
}

} // namespace corvane
