// Native objects handed to a page by numeric id. Each web view owns one table;
// ids start at 1 and are never reused within a table, so a stale id from a
// page can only fail, never name a newer object. Lookups check the stored
// type. Safe to use from several threads (commands run on the task pool).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace telvar::bridge {

using ResourceId = std::uint32_t;

class ResourceTable {
public:
    ResourceTable() = default;
    ResourceTable(const ResourceTable&) = delete;
    ResourceTable& operator=(const ResourceTable&) = delete;

    // Fails only when the table has used up all ids.
    template <class T>
    Result<ResourceId> add(std::shared_ptr<T> object) {
        return add_erased(typeid(std::remove_cv_t<T>), std::move(object));
    }

    // Errors: "The resource id N is invalid." for an unknown id or one that
    // names an object of another type.
    template <class T>
    Result<std::shared_ptr<T>> get(ResourceId rid) const {
        auto found = lookup_erased(rid, typeid(std::remove_cv_t<T>));
        if (!found.ok()) return Failure{std::move(found).error()};
        return std::static_pointer_cast<T>(std::move(found).value());
    }

    // Like get, and removes the entry; the object lives on in the result.
    template <class T>
    Result<std::shared_ptr<T>> take(ResourceId rid) {
        auto found = take_erased(rid, typeid(std::remove_cv_t<T>));
        if (!found.ok()) return Failure{std::move(found).error()};
        return std::static_pointer_cast<T>(std::move(found).value());
    }

    // Releases the entry of any type; the same error text for an unknown id.
    Status<> close(ResourceId rid);

    // Releases every entry (the web view goes away). Ids stay used.
    void clear();

    std::size_t size() const;

private:
    struct Slot {
        std::type_index type;
        std::shared_ptr<void> object;
    };

    Result<ResourceId> add_erased(std::type_index type, std::shared_ptr<void> object);
    Result<std::shared_ptr<void>> lookup_erased(ResourceId rid, std::type_index type) const;
    Result<std::shared_ptr<void>> take_erased(ResourceId rid, std::type_index type);

    mutable std::mutex mutex_;
    std::map<ResourceId, Slot> slots_;
    ResourceId next_ = 1;
    bool exhausted_ = false;
};

// A resource id as a page sends it: a JSON integer in 0..2^32-1. Otherwise
// the invalid-id text, naming the value as the page wrote it.
Result<ResourceId> resource_id_from_json(const nlohmann::json& value);

}  // namespace telvar::bridge
