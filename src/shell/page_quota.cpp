#include "shell/page_quota.hpp"

#include <vector>

#include "bridge/resource_table.hpp"

namespace telvar::shell {

std::shared_ptr<PageQuota> PageQuota::of(const std::shared_ptr<bridge::ResourceTable>& table) {
    if (!table) return std::make_shared<PageQuota>();
    struct Entry {
        std::weak_ptr<bridge::ResourceTable> table;
        std::shared_ptr<PageQuota> quota;
    };
    static std::mutex mutex;
    static std::map<const bridge::ResourceTable*, Entry> quotas;
    std::lock_guard lock(mutex);
    // Web views that are gone leave their entries; they go here, and a new
    // table at a reused address starts afresh.
    for (auto it = quotas.begin(); it != quotas.end();) it = it->second.table.expired() ? quotas.erase(it) : ++it;
    auto& entry = quotas[table.get()];
    if (!entry.quota) entry = Entry{table, std::make_shared<PageQuota>()};
    return entry.quota;
}

std::shared_ptr<void> PageQuota::take(Counter counter, std::uint64_t amount, std::uint64_t limit) {
    {
        std::lock_guard lock(mutex_);
        std::uint64_t& used = used_[counter];
        if (amount > limit || used > limit - amount) return nullptr;
        used += amount;
    }
    // The charge keeps its quota: objects may outlive their web view.
    return std::shared_ptr<void>(static_cast<void*>(this),
                                 [self = shared_from_this(), counter, amount](void*) { self->give_back(counter, amount); });
}

std::uint64_t PageQuota::used(Counter counter) const {
    std::lock_guard lock(mutex_);
    auto it = used_.find(counter);
    return it == used_.end() ? 0 : it->second;
}

void PageQuota::give_back(Counter counter, std::uint64_t amount) {
    std::lock_guard lock(mutex_);
    used_[counter] -= amount;
}

}  // namespace telvar::shell
