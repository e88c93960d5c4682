#pragma once

#include <algorithm>
#include <vector>

#include "common/types.h"

namespace Common {

// Half-open range [start, end); empty when start >= end.
struct Interval {
    u64 start = 0;
    u64 end = 0;

    [[nodiscard]] bool CanMergeWith(const Interval& next) const noexcept {
        return end == next.start;
    }
    [[nodiscard]] Interval SubRange(u64 sub_start, u64 sub_end) const noexcept {
        return Interval{std::max(start, sub_start), std::min(end, sub_end)};
    }
    bool operator==(const Interval&) const = default;
};

// Sorted, disjoint intervals. T begins with `start` and `end` and may carry more fields; its
// CanMergeWith decides which touching neighbours become one and SubRange cuts off the parts of an
// old interval that stick out of a new one.
template <typename T>
class IntervalList {
public:
    void Add(const T& x) {
        if (x.start >= x.end) {
            return;
        }
        auto first = FirstEndingAfter(x.start);
        auto last = first;
        while (last != intervals.end() && last->start <= x.end) {
            ++last;
        }

        std::size_t pos = static_cast<std::size_t>(first - intervals.begin());
        std::size_t inserted = 0;
        if (first == last) {
            intervals.insert(first, x);
            inserted = 1;
        } else {
            T pieces[3];
            std::size_t count = 0;
            if (first->start < x.start) {
                pieces[count++] = first->SubRange(first->start, x.start);
            }
            pieces[count++] = x;
            const T& tail = *(last - 1);
            if (x.end < tail.end) {
                pieces[count++] = tail.SubRange(x.end, tail.end);
            }
            const auto erase_at = intervals.erase(first, last);
            intervals.insert(erase_at, pieces, pieces + count);
            inserted = count;
        }
        Coalesce(pos == 0 ? 0 : pos - 1, pos + inserted);
    }

    // True when the union of the intervals covers [start, end); an empty range is covered.
    [[nodiscard]] bool Contains(u64 start, u64 end) const {
        if (start >= end) {
            return true;
        }
        u64 covered = start;
        for (auto it = FirstEndingAfter(start); it != intervals.end() && it->start <= covered; ++it) {
            covered = std::max(covered, it->end);
        }
        return covered >= end;
    }

    [[nodiscard]] bool Overlaps(u64 start, u64 end) const {
        if (start >= end) {
            return false;
        }
        const auto it = FirstEndingAfter(start);
        return it != intervals.end() && it->start < end;
    }

    void Clear() noexcept {
        intervals.clear();
    }
    [[nodiscard]] bool Empty() const noexcept {
        return intervals.empty();
    }
    [[nodiscard]] std::size_t Size() const noexcept {
        return intervals.size();
    }
    void Reserve(std::size_t count) {
        intervals.reserve(count);
    }
    auto begin() const noexcept {
        return intervals.begin();
    }
    auto end() const noexcept {
        return intervals.end();
    }

private:
    auto FirstEndingAfter(u64 address) {
        return std::partition_point(intervals.begin(), intervals.end(),
                                    [address](const T& it) { return it.end <= address; });
    }
    auto FirstEndingAfter(u64 address) const {
        return std::partition_point(intervals.begin(), intervals.end(),
                                    [address](const T& it) { return it.end <= address; });
    }

    // Merges neighbours from index `from` up to the one just after index `to` - 1.
    void Coalesce(std::size_t from, std::size_t to) {
        std::size_t i = from;
        std::size_t limit = std::min(to + 1, intervals.size());
        while (i + 1 < limit) {
            if (intervals[i].CanMergeWith(intervals[i + 1])) {
                intervals[i].end = intervals[i + 1].end;
                intervals.erase(intervals.begin() + static_cast<std::ptrdiff_t>(i + 1));
                --limit;
            } else {
                ++i;
            }
        }
    }

    std::vector<T> intervals;
};

} // namespace Common

using Common::Interval;
using Common::IntervalList;
