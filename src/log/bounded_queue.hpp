// A queue between many producers and one consumer that never blocks a producer: when it is full,
// new items are refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace vestibar {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is full or closed; the item is then dropped. Wakes the consumer only when it
    // waits for items: a batch consumer sleeps to its deadline, and waking it per item would cost a system
    // call on the producer's side and a trip through the scheduler on the consumer's, for nothing.
    bool try_push(T item) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
            wake = consumer_waits_;
        }
        if (wake) ready_.notify_one();
        return true;
    }

    // Waits for items and takes all of them, oldest first. Empty only once the queue is closed and drained.
    std::vector<T> pop_all() {
        std::unique_lock lock(mutex_);
        consumer_waits_ = true;
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        consumer_waits_ = false;
        std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        return out;
    }

    // Waits until `deadline` or until the queue is closed, then takes every item, oldest first: a consumer
    // that works in batches. Empty when nothing came.
    template <typename TimePoint>
    std::vector<T> pop_all_at(TimePoint deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return closed_; });
        std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        return out;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Refuses further items; what is queued can still be taken.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
    bool consumer_waits_ = false;  // in pop_all, for the first item
};

}  // namespace vestibar
