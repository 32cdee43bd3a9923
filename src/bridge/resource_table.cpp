/*
 * Keeps shared objects under numeric ids, each with the type it was added as, and reads such ids
 * from JSON. The header's templates pass a type_index along with the erased pointer; the lookups
 * compare it first, which is what makes the templates' static casts valid. One mutex guards the
 * slots and the id counter together.
 */
#include "bridge/resource_table.hpp"

#include <limits>
#include <string>
#include <vector>

#include "bridge/texts.hpp"

namespace telvar::bridge {

namespace {

std::string invalid(ResourceId rid) { return texts::invalid_resource_id(std::to_string(rid)); }

}  // namespace

Result<ResourceId> ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> object) {
    std::lock_guard lock(mutex_);
    if (exhausted_) return Failure{texts::resource_table_full()};
    const ResourceId rid = next_;
    // The highest id, 4294967295, is still handed out. The flag then stops further adds, where an
    // increment would wrap to 0 and start reusing ids.
    if (next_ == std::numeric_limits<ResourceId>::max()) {
        exhausted_ = true;
    } else {
        ++next_;
    }
    slots_.emplace(rid, Slot{type, std::move(object)});
    return rid;
}

Result<std::shared_ptr<void>> ResourceTable::lookup_erased(ResourceId rid, std::type_index type) const {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(rid);
    if (it == slots_.end() || it->second.type != type) return Failure{invalid(rid)};
    return it->second.object;
}

Result<std::shared_ptr<void>> ResourceTable::take_erased(ResourceId rid, std::type_index type) {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(rid);
    if (it == slots_.end() || it->second.type != type) return Failure{invalid(rid)};
    std::shared_ptr<void> object = std::move(it->second.object);
    slots_.erase(it);
    return object;
}

Status<> ResourceTable::close(ResourceId rid) {
    // The object's destructor may run here and could call back into this table; under the
    // non-recursive mutex that would deadlock.
    std::shared_ptr<void> released;  // destroyed after the lock is let go
    {
        std::lock_guard lock(mutex_);
        const auto it = slots_.find(rid);
        if (it == slots_.end()) return Failure{invalid(rid)};
        released = std::move(it->second.object);
        slots_.erase(it);
    }
    return Ok{};
}

// Swaps the slots out so that the objects are released after the lock. The counter is left alone,
// so later adds continue with fresh ids.
void ResourceTable::clear() {
    std::map<ResourceId, Slot> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(slots_);
    }
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

// 7 and 4294967295 pass; 4294967296, -1, 1.5 and "7" fail. 0 passes here too, but names no slot,
// since ids start at 1.
Result<ResourceId> resource_id_from_json(const nlohmann::json& value) {
    // Parsed JSON keeps non-negative integers as unsigned, values built in
    // code as signed; accept both.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<ResourceId>::max()) return static_cast<ResourceId>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= std::int64_t{std::numeric_limits<ResourceId>::max()}) return static_cast<ResourceId>(n);
    }
    // The replace handler matters for strings that are not valid UTF-8: the default one would make
    // dump throw.
    return Failure{texts::invalid_resource_id(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
}

}  // namespace telvar::bridge
