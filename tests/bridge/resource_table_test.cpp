/*
 * Exercises a table that stores shared objects of different types under numeric ids and returns
 * them by id and expected type. Ids start at 1, rise by one per add and are not handed out again
 * after a close or a clear. Unknown, closed and wrongly typed ids all produce the same error text
 * with the id in it. Lookups leave the table's reference in place, while close and take give it
 * up, which the tests observe through weak pointers.
 */
#include "bridge/resource_table.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace telvar::bridge {
namespace {

// Two unrelated types, so that a lookup under the wrong one can be tested.
struct Update {
    std::string version;
};
struct Bytes {
    std::vector<std::uint8_t> data;
};

// Adds an entry and returns its id, or 0 on failure, which is an id the table rejects. The check
// is non-fatal because a fatal one cannot be used in a function that returns a value.
ResourceId add_update(ResourceTable& table, std::string version) {
    auto rid = table.add(std::make_shared<Update>(Update{std::move(version)}));
    EXPECT_TRUE(rid.ok());
    return rid.ok() ? rid.value() : 0;
}

TEST(ResourceTable, HandsOutIdsFromOneAndChecksTypes) {
    ResourceTable table;
    const ResourceId update = add_update(table, "0.22.0");
    const ResourceId bytes = table.add(std::make_shared<Bytes>()).value();
    EXPECT_EQ(update, 1u);
    EXPECT_EQ(bytes, 2u);

    auto found = table.get<Update>(update);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value()->version, "0.22.0");

    // A live id asked for under the wrong type reads exactly like an unknown id, so the caller
    // cannot tell the two apart from the error.
    EXPECT_EQ(table.get<Bytes>(update).error(), "The resource id 1 is invalid.");
    EXPECT_EQ(table.get<Update>(bytes).error(), "The resource id 2 is invalid.");
    EXPECT_EQ(table.get<Update>(0).error(), "The resource id 0 is invalid.");
    EXPECT_EQ(table.get<Update>(77).error(), "The resource id 77 is invalid.");
    // An object stored as non-const may also be fetched as const.
    EXPECT_TRUE(table.get<const Update>(update).ok());
}

TEST(ResourceTable, NeverReusesIds) {
    ResourceTable table;
    const ResourceId first = add_update(table, "a");
    ASSERT_TRUE(table.close(first).ok());
    const ResourceId second = add_update(table, "b");
    EXPECT_NE(second, first);
    EXPECT_EQ(table.get<Update>(first).error(), "The resource id 1 is invalid.");
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    // Ids 1 and 2 were used before the clear, so the next one is 3: clearing empties the table but
    // leaves the counter running.
    EXPECT_EQ(add_update(table, "c"), 3u);
}

TEST(ResourceTable, CloseAndTakeRelease) {
    ResourceTable table;
    auto object = std::make_shared<Bytes>(Bytes{{1, 2, 3}});
    std::weak_ptr<Bytes> watch = object;
    // Moved in, so the test keeps no strong reference and the weak pointer tracks only what the
    // table and later the taken result hold.
    const ResourceId rid = table.add(std::move(object)).value();

    EXPECT_EQ(table.take<Update>(rid).error(), "The resource id 1 is invalid.");
    EXPECT_EQ(table.size(), 1u) << "a take of the wrong type must leave the entry";

    auto taken = table.take<Bytes>(rid);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken.value()->data.size(), 3u);
    EXPECT_EQ(table.take<Bytes>(rid).error(), "The resource id 1 is invalid.");
    EXPECT_EQ(table.close(rid).error(), "The resource id 1 is invalid.");
    // The result of the take still owns the object after the entry is gone. Overwriting it with a
    // failure drops the last reference, and only then can the weak pointer expire.
    taken = Failure{std::string("dropped")};
    EXPECT_TRUE(watch.expired());

    const ResourceId again = table.add(std::make_shared<Bytes>()).value();
    // The strong pointer returned by get is a temporary that dies at the end of this statement,
    // leaving the table as sole owner before close is called.
    std::weak_ptr<Bytes> watch_again = table.get<Bytes>(again).value();
    ASSERT_TRUE(table.close(again).ok());
    EXPECT_TRUE(watch_again.expired()) << "close must release the table's reference";
}

// Each table counts for itself, so id 1 exists in both and names different objects. Closing it in
// one leaves the other untouched.
TEST(ResourceTable, TablesKeepTheirIdsApart) {
    ResourceTable first_view;
    ResourceTable second_view;
    add_update(first_view, "first-1");
    add_update(first_view, "first-2");
    const ResourceId in_second = add_update(second_view, "second-1");
    EXPECT_EQ(in_second, 1u);
    EXPECT_EQ(second_view.get<Update>(1).value()->version, "second-1");
    EXPECT_EQ(second_view.get<Update>(2).error(), "The resource id 2 is invalid.");
    ASSERT_TRUE(second_view.close(1).ok());
    EXPECT_EQ(first_view.get<Update>(1).value()->version, "first-1");
}

TEST(ResourceTable, ConcurrentUseGivesDistinctIds) {
    ResourceTable table;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // Sized before the threads start, and each thread appends only to its own inner vector, so the
    // test needs no lock around the ids.
    std::vector<std::vector<ResourceId>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const ResourceId rid = table.add(std::make_shared<Update>()).value();
                ids[static_cast<std::size_t>(t)].push_back(rid);
                // Closing every second entry mixes removals with adds and lookups across threads.
                // Each thread closes 250 of its 500 entries, so 4 * 250 = 1000 remain at the end.
                if (i % 2 == 0) EXPECT_TRUE(table.close(rid).ok());
                else EXPECT_TRUE(table.get<Update>(rid).ok());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<ResourceId> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    // A set drops repeats, so reaching 4 * 500 = 2000 proves that no id was given out twice.
    EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
    EXPECT_EQ(table.size(), std::size_t{kThreads * kPerThread / 2});
}

// Parsing "5" stores an unsigned number while json(5) stores a signed one, and both have to be
// accepted. The limit is 4294967295, the largest 32-bit unsigned value; one more is refused rather
// than wrapped to 0. Strings, fractions, negatives and null fail with the value's JSON text in the
// message.
TEST(ResourceIdFromJson, AcceptsOnlyIdsThatFit) {
    struct Case {
        nlohmann::json value;
        std::optional<ResourceId> rid;
        const char* error;
    };
    for (const Case& c : std::initializer_list<Case>{
             {nlohmann::json::parse("5"), 5u, nullptr},
             {nlohmann::json(5), 5u, nullptr},
             {nlohmann::json::parse("4294967295"), 4294967295u, nullptr},
             {nlohmann::json::parse("4294967296"), std::nullopt, "The resource id 4294967296 is invalid."},
             {nlohmann::json::parse("-1"), std::nullopt, "The resource id -1 is invalid."},
             {nlohmann::json::parse("1.5"), std::nullopt, "The resource id 1.5 is invalid."},
             {nlohmann::json::parse("\"5\""), std::nullopt, "The resource id \"5\" is invalid."},
             {nlohmann::json(), std::nullopt, "The resource id null is invalid."},
         }) {
        const auto rid = resource_id_from_json(c.value);
        // Rows with an expected id carry a null error text, so the error is compared only in the
        // other branch.
        if (c.rid) {
            ASSERT_TRUE(rid.ok()) << c.value.dump();
            EXPECT_EQ(rid.value(), *c.rid);
        } else {
            ASSERT_FALSE(rid.ok()) << c.value.dump();
            EXPECT_EQ(rid.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace telvar::bridge
