/*
 * Passes numbered messages from the threads that publish to the threads that wait for them.
 * Messages of all rings share one deque in the order of their ids, while a count per ring decides
 * when its oldest message goes. One mutex guards all of it, and the condition variable wakes the
 * waiting threads on a new message or on closing.
 */
#include "hub.h"

namespace tkraid::serve {

std::uint64_t Hub::Publish(const std::string &type, Json data) {
    return Publish(type, std::move(data), type == "event" ? Ring::WatchEvents : Ring::Live);
}

std::uint64_t Hub::Publish(const std::string &type, Json data, Ring ring) {
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The id is taken under the same lock as the append, so the deque stays sorted by id.
        id = next_++;
        ++kept_[static_cast<int>(ring)];
        messages_.push_back(Message{id, type, std::move(data), ring});
        Trim(ring);
    }
    changed_.notify_all();
    return id;
}

// The caller holds mutex_. Publish adds one message at a time, so dropping one is enough to get
// back to the limit.
void Hub::Trim(Ring ring) {
    const int r = static_cast<int>(ring);
    if (kept_[r] <= keep_[r]) {
        return;
    }
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (it->ring == ring) {
            --kept_[r];
            messages_.erase(it);
            return;
        }
    }
}

std::vector<Message> Hub::Since(std::uint64_t after, const std::string &type,
                                std::size_t limit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> out;
    for (const Message &m : messages_) {
        if (out.size() >= limit) {
            break;
        }
        if (m.id > after && (type.empty() || m.type == type)) {
            out.push_back(m);
        }
    }
    return out;
}

std::vector<Message> Hub::Wait(std::uint64_t after, std::chrono::milliseconds timeout) {
    {
        // The lock must be gone before Since, which takes the same mutex again. Since next_ - 1 is
        // the newest id, an `after` far ahead of it makes this a sleep that Close can end.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return closed_ || next_ - 1 > after; });
    }
    return Since(after, "", keep_[0] + keep_[1] + keep_[2]);
}

std::uint64_t Hub::LastId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ - 1;
}

void Hub::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool Hub::Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

} // namespace tkraid::serve
