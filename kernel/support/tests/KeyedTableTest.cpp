// Keyed tables and the walks of the list under them.
#include "SupportTest.h"

#include "KeyedTable.h"
#include "PoolTags.h"

#include <functional>
#include <vector>

namespace {

// One record per destructor callback. ValueDuringCall is read from the entry while the call runs,
// so a replace test can see the old value (50) before it becomes 51.
struct DestructorCall {
    ULONG Reason;
    ULONGLONG Key;
    LONG64 ValueDuringCall;
};

// Fixture that owns one table per test. Make points DestructorContext at the fixture, so every
// destructor callback lands in m_Calls in call order. Release destroys a table the test left
// behind.
class TableTest : public PoolsTest {
protected:
    void Make(UCHAR uniqueKeys) {
        ASSERT_EQ(CreateTable(&m_Table, uniqueKeys, RecordDestructor), STATUS_SUCCESS);
        m_Table->DestructorContext = this;
    }
    // m_Table is null when a test already destroyed the table, because DestroyTable clears the
    // pointer. The table is destroyed before PoolsTest::Release runs the base fixture's own
    // teardown.
    void Release() override {
        if (m_Table) {
            EXPECT_EQ(DestroyTable(&m_Table), STATUS_SUCCESS);
        }
        PoolsTest::Release();
    }

    // Context is the fixture stored by Make. Key and value are copied out at call time, so later
    // changes to the entry do not affect the record.
    static VOID RecordDestructor(PVOID Context, ULONG Reason, KeyedTable*, TableElement*, KeyedTableEntry* Entry) {
        static_cast<TableTest*>(Context)->m_Calls.push_back({Reason, Entry->Key, Entry->Value});
    }

    void Insert(std::initializer_list<std::pair<ULONGLONG, ULONGLONG>> pairs) {
        for (auto [key, value] : pairs) ASSERT_EQ(TableInsert(m_Table, key, value), STATUS_SUCCESS);
    }

    // Reads the list's element count with acquire semantics. It counts elements still linked, and
    // one removed while a walker holds it is already counted out.
    LONG64 Count() const { return ReadAcquire64(&m_Table->List->Count); }

    // The vector is sized one past Count, but only Count is passed as the capacity, so data()
    // points at real storage even for an empty table. The vector is then cut to the reported
    // count. Example: 3 elements give a vector of 4, capacity 3 and count 3, resized to 3.
    std::vector<ULONGLONG> Collect(BOOLEAN wantKeys) {
        std::vector<ULONGLONG> items((size_t)Count() + 1);
        ULONGLONG count = 0;
        EXPECT_EQ(TableCollect(m_Table, wantKeys, items.data(), (ULONGLONG)Count(), &count), STATUS_SUCCESS);
        items.resize((size_t)count);
        return items;
    }

    // Walks the table with a std::function as the callback.
    using Visit = std::function<BOOLEAN(TableElement*, KeyedTableEntry*)>;
    // The captureless lambda converts to the plain callback pointer TableEnumerate expects, and
    // the std::function travels through the Context pointer. The const_cast only fits that PVOID.
    // The callback's BOOLEAN decides whether the walk goes on.
    void Walk(const Visit& visit) {
        auto call = [](PVOID Context, KeyedTable*, TableElement* Element, KeyedTableEntry* Entry, ULONG,
                       PVOID) -> BOOLEAN { return (*static_cast<const Visit*>(Context))(Element, Entry); };
        ASSERT_EQ(TableEnumerate(m_Table, call, const_cast<Visit*>(&visit)), STATUS_SUCCESS);
    }
    std::vector<ULONGLONG> VisitedKeys() {
        std::vector<ULONGLONG> keys;
        Walk([&](TableElement*, KeyedTableEntry* entry) {
            keys.push_back(entry->Key);
            return TRUE;
        });
        return keys;
    }

    KeyedTable* m_Table = nullptr;
    std::vector<DestructorCall> m_Calls;
};

using Keys = std::vector<ULONGLONG>;

// A lookup hit returns the entry and its element, and the entry is the holder's Data with a
// payload of exactly one KeyedTableEntry. A miss returns success with found FALSE and entry set to
// null. Collect keeps insertion order for keys and for values.
TEST_F(TableTest, InsertLookupAndCollectInArrivalOrder) {
    Make(FALSE);
    Insert({{1, 10}, {2, 20}, {3, 30}});
    EXPECT_EQ(Count(), 3);
    BOOLEAN found = FALSE;
    KeyedTableEntry* entry = nullptr;
    TableElement* element = nullptr;
    ASSERT_EQ(TableLookup(m_Table, 2, &found, &element, &entry), STATUS_SUCCESS);
    ASSERT_TRUE(found);
    EXPECT_EQ(entry->Value, 20);
    EXPECT_EQ(element->Holder->Data, entry);
    EXPECT_EQ(element->Holder->PayloadLength, sizeof(KeyedTableEntry));
    ASSERT_EQ(TableLookup(m_Table, 9, &found, &element, &entry), STATUS_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(entry, nullptr);

    EXPECT_EQ(Collect(TRUE), (Keys{1, 2, 3}));
    EXPECT_EQ(Collect(FALSE), (Keys{10, 20, 30}));
}

// With capacity 2, only two keys are written, count goes from 99 to 2, and the sentinel 77 in the
// third slot survives. With capacity 0, nothing is written (55 survives) and count is still set to
// 0.
TEST_F(TableTest, CollectStopsAtTheCapacityAndACapacityOfZeroWritesNothing) {
    Make(FALSE);
    Insert({{1, 10}, {2, 20}, {3, 30}});
    ULONGLONG items[3] = {0, 0, 77};
    ULONGLONG count = 99;
    ASSERT_EQ(TableCollect(m_Table, TRUE, items, 2, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(items[2], 77u);
    ULONGLONG untouched = 55;
    ASSERT_EQ(TableCollect(m_Table, TRUE, &untouched, 0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(untouched, 55u);
}

// With unique keys, inserting key 5 again calls the destructor once with TABLE_VALUE_REPLACED and
// keeps the element in place. Collect then yields 51 first, and the count stays 2. Removing later
// reports the new value 51.
TEST_F(TableTest, UniqueKeyReplacesTheValueAfterTellingTheDestructor) {
    Make(TRUE);
    Insert({{5, 50}, {6, 60}});
    ASSERT_EQ(TableInsert(m_Table, 5, 51), STATUS_SUCCESS);
    ASSERT_EQ(m_Calls.size(), 1u);
    EXPECT_EQ(m_Calls[0].Reason, TABLE_VALUE_REPLACED);
    EXPECT_EQ(m_Calls[0].ValueDuringCall, 50) << "the old value is still in the entry during the call";
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(Collect(FALSE), (Keys{51, 60}));

    BOOLEAN found = FALSE;
    ASSERT_EQ(TableRemove(m_Table, 5, &found), STATUS_SUCCESS);
    EXPECT_TRUE(found);
    ASSERT_EQ(m_Calls.size(), 2u);
    EXPECT_EQ(m_Calls[1].Reason, TABLE_VALUE_REMOVED);
    EXPECT_EQ(m_Calls[1].ValueDuringCall, 51);
    EXPECT_EQ(Count(), 1);
}

// Without unique keys, a duplicate key becomes a second element. Removing key 7 drops both
// elements with one destructor call each. A second remove finds nothing and calls no destructor.
TEST_F(TableTest, WithoutUniqueKeysTheSameKeyIsAddedAgainAndRemovedEverywhere) {
    Make(FALSE);
    Insert({{7, 1}, {8, 2}, {7, 3}});
    EXPECT_EQ(Count(), 3);
    EXPECT_TRUE(m_Calls.empty());
    BOOLEAN found = FALSE;
    ASSERT_EQ(TableRemove(m_Table, 7, &found), STATUS_SUCCESS);
    EXPECT_TRUE(found);
    ASSERT_EQ(m_Calls.size(), 2u);
    for (const auto& call : m_Calls) {
        EXPECT_EQ(call.Reason, TABLE_VALUE_REMOVED);
        EXPECT_EQ(call.Key, 7u);
    }
    EXPECT_EQ(VisitedKeys(), (Keys{8}));

    ASSERT_EQ(TableRemove(m_Table, 7, &found), STATUS_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(m_Calls.size(), 2u);
    EXPECT_EQ(Count(), 1);
}

// With KeyLength set to 4, a key is a pointer to 4 bytes compared by content, so a different
// buffer holding the same bytes matches. Key 0 is refused on insert with
// STATUS_INVALID_PARAMETER_MIX. Removing key 0 just reports not found and leaves the count at 1.
TEST_F(TableTest, KeysOfABytesLengthCompareTheBytesTheyPointAt) {
    Make(TRUE);
    m_Table->KeyLength = 4;
    char stored[4] = {'d', 'i', 's', 'k'};
    char probe[4] = {'d', 'i', 's', 'k'};
    char other[4] = {'d', 'i', 's', 'c'};
    ASSERT_EQ(TableInsert(m_Table, (ULONGLONG)stored, 1), STATUS_SUCCESS);
    BOOLEAN found = FALSE;
    ASSERT_EQ(TableLookup(m_Table, (ULONGLONG)probe, &found, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(found);
    ASSERT_EQ(TableLookup(m_Table, (ULONGLONG)other, &found, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(found);

    EXPECT_EQ(TableInsert(m_Table, 0, 1), STATUS_INVALID_PARAMETER_MIX);
    ASSERT_EQ(TableRemove(m_Table, 0, &found), STATUS_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(Count(), 1);
    ASSERT_EQ(TableRemove(m_Table, (ULONGLONG)probe, &found), STATUS_SUCCESS);
    EXPECT_TRUE(found);
}

// A callback returning FALSE ends the walk after one call. Key 10 is inserted while 1 is visited
// and is reached later. Key 11 is appended while 10, the last element when its call began, is
// visited, so it is not visited. The count is then 5 (1, 2, 3, 10, 11).
TEST_F(TableTest, WalksCallBackWithoutTheLockAndEndWhereTheyWereWhenTheLastCallBegan) {
    Make(FALSE);
    EXPECT_TRUE(VisitedKeys().empty());
    Insert({{1, 0}, {2, 0}, {3, 0}});

    int calls = 0;
    Walk([&](TableElement*, KeyedTableEntry*) {
        calls++;
        return FALSE;
    });
    EXPECT_EQ(calls, 1);

    Keys visited;
    Walk([&](TableElement*, KeyedTableEntry* entry) {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "no spin lock is held during a callback";
        visited.push_back(entry->Key);
        // Inserting takes the list lock, so this also proves the walk does not hold it.
        if (entry->Key == 1) { // appended early: visited
            EXPECT_EQ(TableInsert(m_Table, 10, 0), STATUS_SUCCESS);
        }
        if (entry->Key == 10) { // behind the last: not
            EXPECT_EQ(TableInsert(m_Table, 11, 0), STATUS_SUCCESS);
        }
        return TRUE;
    });
    EXPECT_EQ(visited, (Keys{1, 2, 3, 10}));
    EXPECT_EQ(Count(), 5);
}

// Removing the visited element unlinks it and nulls the caller's pointer at once, but the
// destructor waits until the walker drops its reference. A second remove of the same element
// returns STATUS_DELETE_PENDING and leaves the pointer unchanged. The walk still goes on to 3, and
// exactly one destructor call follows.
TEST_F(TableTest, ACallbackMayRemoveTheElementItVisits) {
    Make(FALSE);
    Insert({{1, 0}, {2, 0}, {3, 0}});
    Keys visited;
    Walk([&](TableElement* element, KeyedTableEntry* entry) {
        visited.push_back(entry->Key);
        if (entry->Key != 2) return TRUE;
        TableElement* removed = element;
        EXPECT_EQ(RemoveTableElement(&removed, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(removed, nullptr);
        EXPECT_TRUE(m_Calls.empty()) << "the walker still holds it";
        EXPECT_EQ(Count(), 2) << "a removed element is counted out while it is held";
        EXPECT_EQ(Collect(TRUE), (Keys{1, 3})) << "other walks pass over it";
        TableElement* again = element;
        EXPECT_EQ(RemoveTableElement(&again, TRUE), STATUS_DELETE_PENDING);
        EXPECT_EQ(again, element);
        EXPECT_EQ(Count(), 2);
        return TRUE;
    });
    EXPECT_EQ(visited, (Keys{1, 2, 3}));
    ASSERT_EQ(m_Calls.size(), 1u) << "released once, when the walker let go";
    EXPECT_EQ(m_Calls[0].Reason, TABLE_VALUE_REMOVED);
    EXPECT_EQ(m_Calls[0].Key, 2u);
    EXPECT_EQ(VisitedKeys(), (Keys{1, 3}));
}

TEST_F(TableTest, AWalkerNeverTakesAReferenceOnARemovedElement) {
    // Were a walker to pick a removed element as its next one, it could revive an element whose last
    // reference another walker is dropping at that moment, and use it after it is freed.
    Make(FALSE);
    Insert({{1, 0}, {2, 0}, {3, 0}});
    Walk([&](TableElement* element, KeyedTableEntry* entry) {
        if (entry->Key != 2) return TRUE;
        TableElement* removed = element;
        EXPECT_EQ(RemoveTableElement(&removed, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(element->ReferenceCount, 1) << "only this walker holds it";
        Keys nested;
        // The nested walk starts while element 2 is removed but still held by the outer walk. Its
        // reference count staying 1 at every step shows the nested walker never took it, and the
        // nested walk visits only 1 and 3.
        Walk([&](TableElement*, KeyedTableEntry* inner) {
            nested.push_back(inner->Key);
            EXPECT_EQ(element->ReferenceCount, 1) << "the nested walk holds the removed element at key " << inner->Key;
            return TRUE;
        });
        EXPECT_EQ(nested, (Keys{1, 3}));
        return TRUE;
    });
    EXPECT_EQ(m_Calls.size(), 1u);
}

// Destroying the table calls the destructor for every pair in insertion order and nulls the
// caller's pointer. Afterwards no pool block remains under any of the three tags checked.
TEST_F(TableTest, DestroyRemovesEveryPairAndFreesTheTable) {
    Make(TRUE);
    Insert({{1, 10}, {2, 20}});
    ASSERT_EQ(DestroyTable(&m_Table), STATUS_SUCCESS);
    EXPECT_EQ(m_Table, nullptr);
    ASSERT_EQ(m_Calls.size(), 2u);
    EXPECT_EQ(m_Calls[0].Key, 1u);
    EXPECT_EQ(m_Calls[1].Key, 2u);
    EXPECT_TRUE(sim::LivePoolBlocks("Xq").empty());
    EXPECT_TRUE(sim::LivePoolBlocks("Xlhd").empty());
    EXPECT_TRUE(sim::LivePoolBlocks("Xlel").empty());
}

// Most entry points refuse a null table, list or callback with STATUS_INVALID_PARAMETER.
// TableRemove on a null table and RemoveTableElement on a null element instead return success, and
// the former reports not found.
TEST_F(TableTest, NullArgumentsAreRefused) {
    Make(FALSE);
    BOOLEAN found;
    ULONGLONG count;
    KeyedTable* none = nullptr;
    auto visit = [](PVOID, TableList*, TableElement*, PVOID, ULONG, PVOID) -> BOOLEAN { return TRUE; };
    auto enumerate = [](PVOID, KeyedTable*, TableElement*, KeyedTableEntry*, ULONG, PVOID) -> BOOLEAN { return TRUE; };
    EXPECT_EQ(CreateTable(nullptr, FALSE, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TableInsert(nullptr, 1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TableForEach(nullptr, visit, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TableForEach(m_Table->List, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TableLookup(nullptr, 1, &found, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TableEnumerate(nullptr, enumerate, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TableCollect(nullptr, TRUE, &count, 1, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DestroyTable(&none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TableRemove(nullptr, 1, &found), STATUS_SUCCESS);
    EXPECT_FALSE(found);
    TableElement* noElement = nullptr;
    EXPECT_EQ(RemoveTableElement(&noElement, TRUE), STATUS_SUCCESS);
}

using TableFaultTest = PoolsTest;

// Each pass arms a failure of the first allocation under one tag. The output pointer starts at the
// non-null 0x1 to prove a failed create writes nullptr, and no block under either tag may outlive
// the failure.
TEST_F(TableFaultTest, CreateTableFailingAtEitherAllocationLeavesNoTable) {
    for (ULONG tag : {TAG_KEYED_TABLE, TAG_TABLE_LIST}) {
        SCOPED_TRACE(sim::TagText(tag));
        sim::FailPoolAllocation(tag, 1);
        KeyedTable* table = reinterpret_cast<KeyedTable*>(0x1);
        EXPECT_EQ(CreateTable(&table, FALSE, nullptr), STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearPoolFaults();
        EXPECT_EQ(table, nullptr);
        EXPECT_TRUE(sim::LivePoolBlocks("Xq").empty());
        EXPECT_TRUE(sim::LivePoolBlocks("Xlhd").empty());
    }
}

TEST_F(TableFaultTest, InsertFailingAtAnyAllocationLinksNothing) {
    KeyedTable* table = nullptr;
    // The table is created before any fault is armed. After each failed insert the count must be
    // 0, the list must be empty and no element block may remain live, so the next pass starts from
    // the same empty table.
    ASSERT_EQ(CreateTable(&table, FALSE, nullptr), STATUS_SUCCESS);
    // The holder first: only a lookaside miss reaches the pool, and the list is still empty.
    for (ULONG tag : {TAG_HOLDER_POOL, TAG_KEYED_ENTRY, TAG_TABLE_ELEMENT}) {
        SCOPED_TRACE(sim::TagText(tag));
        sim::FailPoolAllocation(tag, 1);
        EXPECT_EQ(TableInsert(table, 1, 1), STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearPoolFaults();
        EXPECT_EQ(ReadAcquire64(&table->List->Count), 0);
        EXPECT_TRUE(IsListEmpty(&table->List->Links));
        EXPECT_TRUE(sim::LivePoolBlocks("Xqle").empty());
        EXPECT_TRUE(sim::LivePoolBlocks("Xlel").empty());
    }
    EXPECT_EQ(DestroyTable(&table), STATUS_SUCCESS);
}

using TableDeathTest = TableTest;

// Each EXPECT_DEATH runs its block in a child process, so the corrupted links never reach this
// process and Release still destroys a whole table. Inserting at the tail or removing the tail
// element (key 2) meets a link that does not point back, and the machine stops with that code.
TEST_F(TableDeathTest, ALinkThatDoesNotPointBackStopsTheSystem) {
    Make(FALSE);
    Insert({{1, 0}, {2, 0}});
    PLIST_ENTRY tail = m_Table->List->Links.Blink;
    LIST_ENTRY stray{};
    EXPECT_DEATH(
        {
            tail->Flink = &stray;
            TableInsert(m_Table, 3, 0);
        },
        "STOP: 0x00000003");
    EXPECT_DEATH(
        {
            tail->Blink = &stray;
            TableRemove(m_Table, 2, nullptr);
        },
        "STOP: 0x00000003");
}

} // namespace
