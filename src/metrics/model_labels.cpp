#include "metrics/model_labels.hpp"

#include <functional>

namespace vestibar {
namespace {

bool labelable(std::string_view model) {
    if (model.empty() || model.size() > ModelLabels::max_name_bytes) return false;
    for (const char c : model)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

const ModelLabels::Entry* ModelLabels::find(std::string_view model, std::size_t& slot) const {
    slot = std::hash<std::string_view>{}(model) & (kSlots - 1);
    for (;;) {
        const Entry* entry = slots_[slot].load(std::memory_order_acquire);
        if (!entry || entry->name == model) return entry;
        slot = (slot + 1) & (kSlots - 1);
    }
}

std::size_t ModelLabels::index_of(std::string_view model) {
    if (!labelable(model)) return other;
    std::size_t slot = 0;
    if (const Entry* entry = find(model, slot)) return entry->index;
    // Once every label is taken, new names cost no lock. The count is raised after each name is in the
    // table, so a second look after reading it finds a name that came in meanwhile.
    if (count_.load(std::memory_order_acquire) >= max_models) {
        const Entry* entry = find(model, slot);
        return entry ? entry->index : other;
    }

    std::lock_guard lock(insert_mutex_);
    // Another thread may have added it, or taken the last label, since the look above.
    if (const Entry* entry = find(model, slot)) return entry->index;
    const std::size_t index = entries_.size();
    if (index >= max_models) return other;
    entries_.push_back(std::make_unique<const Entry>(Entry{std::string(model), index}));
    slots_[slot].store(entries_.back().get(), std::memory_order_release);
    count_.store(index + 1, std::memory_order_release);
    return index;
}

std::vector<std::string_view> ModelLabels::names() const {
    std::vector<std::string_view> out(count_.load(std::memory_order_acquire));
    for (const auto& slot : slots_) {
        const Entry* entry = slot.load(std::memory_order_acquire);
        if (entry && entry->index < out.size()) out[entry->index] = entry->name;
    }
    return out;
}

}  // namespace vestibar
