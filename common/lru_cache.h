#pragma once

#include <deque>

#include "common/types.h"

namespace Common {

// Intrusive least-recently-used list over stable items: an item's id is its index in the pool,
// items never move, and freed ids are handed out again first in, first out.
template <typename ObjectType, typename TickType>
class LeastRecentlyUsedCache {
    struct Item {
        ObjectType obj{};
        TickType tick{};
        Item* next{};
        Item* prev{};
        bool alive{};
    };

public:
    u64 Insert(ObjectType obj, TickType tick) {
        u64 id;
        if (!free_items.empty()) {
            id = free_items.front();
            free_items.pop_front();
        } else {
            id = item_pool.size();
            item_pool.emplace_back();
        }
        Item& item = item_pool[id];
        item.obj = obj;
        item.tick = tick;
        item.alive = true;
        item.next = nullptr;
        item.prev = nullptr;
        Attach(item);
        return id;
    }

    // Only a newer tick moves an item.
    void Touch(u64 id, TickType tick) {
        if (id >= item_pool.size()) {
            return;
        }
        Item& item = item_pool[id];
        if (!item.alive || item.tick >= tick) {
            return;
        }
        item.tick = tick;
        if (&item == last_item) {
            return;
        }
        Detach(item);
        Attach(item);
    }

    void Free(u64 id) {
        if (id >= item_pool.size()) {
            return;
        }
        Item& item = item_pool[id];
        if (!item.alive) {
            return;
        }
        Detach(item);
        item.alive = false;
        free_items.push_back(id);
    }

    // Visits items from the least recent while their tick is at most `tick`. The function may
    // touch or free the item it is given; the walk never reads that item again.
    template <typename Func>
    void ForEachItemBelow(TickType tick, Func&& func) {
        Item* item = first_item;
        while (item != nullptr && item->tick <= tick) {
            Item* const next = item->next;
            func(item->obj);
            item = next;
        }
    }

    bool IsAlive(u64 id) const {
        return id < item_pool.size() && item_pool[id].alive;
    }
    TickType TickOf(u64 id) const {
        return item_pool[id].tick;
    }
    // Least recent first.
    template <typename Func>
    void ForEach(Func&& func) const {
        for (const Item* item = first_item; item != nullptr; item = item->next) {
            func(item->obj, item->tick);
        }
    }

private:
    void Attach(Item& item) {
        item.prev = last_item;
        item.next = nullptr;
        if (last_item != nullptr) {
            last_item->next = &item;
        } else {
            first_item = &item;
        }
        last_item = &item;
    }

    void Detach(Item& item) {
        if (item.prev != nullptr) {
            item.prev->next = item.next;
        } else {
            first_item = item.next;
        }
        if (item.next != nullptr) {
            item.next->prev = item.prev;
        } else {
            last_item = item.prev;
        }
        item.prev = nullptr;
        item.next = nullptr;
    }

    std::deque<Item> item_pool;
    std::deque<u64> free_items;
    Item* first_item{};
    Item* last_item{};
};

} // namespace Common
