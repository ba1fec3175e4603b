// The model names the metrics label their series with, bounded: the first names seen get a label of
// their own, every later one is counted under "other". Looking a name up takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vestibar {

class ModelLabels {
public:
    static constexpr std::size_t max_models = 1000;
    // The index and text of the label the rest share.
    static constexpr std::size_t other = max_models;
    static constexpr std::string_view other_name = "other";
    // Longer names, empty ones and names with control characters are counted under "other": a label
    // value is kept for the life of the process and shown on one line.
    static constexpr std::size_t max_name_bytes = 128;

    ModelLabels() = default;
    ModelLabels(const ModelLabels&) = delete;
    ModelLabels& operator=(const ModelLabels&) = delete;

    // The label index of `model`, from 0 up in the order names are first seen, or `other`.
    std::size_t index_of(std::string_view model);
    // The names that have a label of their own, in index order.
    std::vector<std::string_view> names() const;

private:
    struct Entry {
        std::string name;
        std::size_t index;
    };
    // Open addressing, at most half full, so that a probe for an absent name soon meets an empty slot.
    static constexpr std::size_t kSlots = 2048;
    static_assert(kSlots >= 2 * max_models && (kSlots & (kSlots - 1)) == 0);

    const Entry* find(std::string_view model, std::size_t& slot) const;

    std::array<std::atomic<const Entry*>, kSlots> slots_{};
    std::atomic<std::size_t> count_{0};
    std::mutex insert_mutex_;  // taken only for a name not seen before, while labels remain
    std::vector<std::unique_ptr<const Entry>> entries_;  // in index order; written under insert_mutex_
};

}  // namespace vestibar
