/*
 * Keeps running byte and reading totals beside the deque, so the bound is checked without walking
 * it.
 */
#include "publish/pending_queue.h"

namespace zm4::publish {

uint64_t PendingQueue::Push(Message m, size_t elsewhere) {
    bytes_ += m.Bytes();
    readings_ += m.readings;
    messages_.push_back(std::move(m));
    uint64_t dropped = 0;
    while (messages_.size() > 1 && bytes_ + elsewhere > limit_) {
        dropped += messages_.front().readings;
        ++droppedMessages_;
        pop_front();
    }
    droppedReadings_ += dropped;
    return dropped;
}

void PendingQueue::pop_front() {
    // Subtract before the pop destroys the message; the queue must not be empty.
    bytes_ -= messages_.front().Bytes();
    readings_ -= messages_.front().readings;
    messages_.pop_front();
}

}  // namespace zm4::publish
