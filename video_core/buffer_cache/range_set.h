/*
 * Keeps byte intervals in an ordered map, so that each operation finds its place with one
 * upper_bound and one look back. Stored intervals never overlap or touch, so only the direct
 * predecessor can reach across a given start. An empty or reversed range changes nothing and
 * matches nothing.
 */
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "common/types.h"

namespace VideoCore {

// Disjoint half-open guest byte intervals; touching intervals are joined.
class RangeSet {
public:
    void Add(u64 start, u64 end) {
        if (start >= end) {
            return;
        }
        auto it = ranges.upper_bound(start);
        // The >= also catches an interval that ends exactly at start: with [10, 20) held, Add(20,
        // 30) takes over start 10 and stores [10, 30).
        if (it != ranges.begin() && std::prev(it)->second >= start) {
            --it;
            start = it->first;
        }
        while (it != ranges.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = ranges.erase(it);
        }
        ranges.emplace(start, end);
    }

    // Cuts [start, end) out; intervals sticking out on either side keep their
    // outer parts.
    void Subtract(u64 start, u64 end) {
        if (start >= end) {
            return;
        }
        auto it = ranges.upper_bound(start);
        // Strict here, unlike in Add: an interval ending at start shares no byte with the cut.
        if (it != ranges.begin() && std::prev(it)->second > start) {
            --it;
        }
        while (it != ranges.end() && it->first < end) {
            const u64 s = it->first;
            const u64 e = it->second;
            it = ranges.erase(it);
            if (s < start) {
                ranges.emplace(s, start);
            }
            // Cutting [20, 30) from [10, 50) leaves [10, 20) and [30, 50). An interval reaching
            // past end is the last one affected, so the loop can stop.
            if (e > end) {
                ranges.emplace(end, e);
                break;
            }
        }
    }

    bool Intersects(u64 start, u64 end) const {
        if (start >= end) {
            return false;
        }
        auto it = ranges.upper_bound(start);
        if (it != ranges.begin() && std::prev(it)->second > start) {
            return true;
        }
        return it != ranges.end() && it->first < end;
    }

    // The pieces of the set inside [start, end), ascending.
    std::vector<std::pair<u64, u64>> Pieces(u64 start, u64 end) const {
        std::vector<std::pair<u64, u64>> out;
        if (start >= end) {
            return out;
        }
        auto it = ranges.upper_bound(start);
        if (it != ranges.begin() && std::prev(it)->second > start) {
            --it;
        }
        for (; it != ranges.end() && it->first < end; ++it) {
            out.emplace_back(std::max(it->first, start), std::min(it->second, end));
        }
        return out;
    }

    bool Empty() const {
        return ranges.empty();
    }
    size_t Size() const {
        return ranges.size();
    }

private:
    // Maps each start to its exclusive end.
    std::map<u64, u64> ranges;
};

} // namespace VideoCore
