// The messages waiting for the broker, oldest first, within a bound in
// bytes. While the broker is away they gather here; when the bound is
// reached the oldest go, and the queue counts the readings they held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace zm4::publish {

struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    uint64_t readings = 0;  // readings the payload holds

    // What the message costs while it waits.
    size_t Bytes() const { return topic.size() + payload.size() + kOverhead; }
    static constexpr size_t kOverhead = 64;
};

class PendingQueue {
public:
    explicit PendingQueue(size_t limitBytes) : limit_(limitBytes) {}

    // Appends m. While the queue and elsewhere bytes held outside it (the
    // messages handed on but not yet acknowledged) exceed the bound, the
    // oldest waiting message goes; the newest always stays. Returns the
    // readings that went.
    uint64_t Push(Message m, size_t elsewhere = 0);

    bool empty() const { return messages_.empty(); }
    size_t size() const { return messages_.size(); }
    size_t bytes() const { return bytes_; }
    uint64_t readings() const { return readings_; }  // readings waiting
    const Message& front() const { return messages_.front(); }
    void pop_front();

    uint64_t droppedMessages() const { return droppedMessages_; }
    uint64_t droppedReadings() const { return droppedReadings_; }

private:
    size_t limit_;
    std::deque<Message> messages_;
    size_t bytes_ = 0;
    uint64_t readings_ = 0;
    uint64_t droppedMessages_ = 0;
    uint64_t droppedReadings_ = 0;
};

}  // namespace zm4::publish
