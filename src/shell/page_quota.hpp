// What the native objects of one web view's pages take up (images, their
// pixels, menu nodes), so that a page cannot make them without end. Each
// object holds a charge on its web view's quota and gives it back when it
// dies, wherever it lives then. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace telvar::bridge {
class ResourceTable;
}

namespace telvar::shell {

class PageQuota : public std::enable_shared_from_this<PageQuota> {
public:
    enum class Counter { Images, ImagePixels, MenuNodes, Menus };

    // The quota of the web view whose table this is (made on first use and
    // kept while the table lives); a quota of its own for a null table.
    static std::shared_ptr<PageQuota> of(const std::shared_ptr<bridge::ResourceTable>& table);

    // Takes `amount` of `counter` when the total stays within `limit`; the
    // charge gives it back when the last copy goes. Null when it does not fit.
    std::shared_ptr<void> take(Counter counter, std::uint64_t amount, std::uint64_t limit);

    std::uint64_t used(Counter counter) const;

private:
    void give_back(Counter counter, std::uint64_t amount);

    mutable std::mutex mutex_;
    std::map<Counter, std::uint64_t> used_;
};

}  // namespace telvar::shell
