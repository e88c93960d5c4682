/*
 * Keeps a contiguous run of records in a buffer inside the object until it outgrows N, then in a
 * heap block the object owns. m_data points at whichever is in use, so element access needs no
 * branch, and comparing it with the inline buffer tells whether there is a block to free.
 * Operations that remove elements only lower m_size and keep the storage.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>

#include "common/types.h"

namespace Common {

// Vector with N elements of inline storage for trivially copyable records; elements are moved and
// copied byte for byte.
template <typename T, std::size_t N>
class SmallVector {
    // The byte copies rely on this, as does dropping elements without running destructors.
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(N > 0);

public:
    using value_type = T;
    using size_type = u64;
    using iterator = T*;
    using const_iterator = const T*;
    using reference = T&;
    using const_reference = const T&;

    SmallVector() noexcept = default;

    explicit SmallVector(u64 count) {
        resize(count);
    }
    SmallVector(u64 count, const T& value) {
        resize(count, value);
    }
    SmallVector(std::initializer_list<T> init) {
        assign(init.begin(), init.end());
    }
    // The iterator constraint keeps a call with two integers, such as (4, 0), on the count
    // constructor.
    template <std::input_iterator It>
    SmallVector(It first, It last) {
        assign(first, last);
    }

    // The member initialisers have already made this an empty inline vector, which the assignment
    // needs to start from.
    SmallVector(const SmallVector& other) {
        *this = other;
    }
    SmallVector(SmallVector&& other) noexcept {
        MoveFrom(other);
    }
    ~SmallVector() {
        FreeHeap();
    }

    SmallVector& operator=(const SmallVector& other) {
        if (this == &other) {
            return *this;
        }
        // Emptied first so that grow_to does not copy old elements that are about to be
        // overwritten.
        m_size = 0;
        if (m_capacity < other.m_size) {
            grow_to(other.m_size);
        }
        CopyBytes(m_data, other.m_data, other.m_size);
        m_size = other.m_size;
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this != &other) {
            // The old block must go before MoveFrom overwrites m_data, the only pointer to it.
            FreeHeap();
            MoveFrom(other);
        }
        return *this;
    }

    friend bool operator==(const SmallVector& a, const SmallVector& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

    template <std::input_iterator It>
    void assign(It first, It last) {
        clear();
        // An input range may not reveal its length in advance, so elements are appended one by
        // one.
        for (; first != last; ++first) {
            push_back(*first);
        }
    }

    T& operator[](u64 i) noexcept {
        return m_data[i];
    }
    const T& operator[](u64 i) const noexcept {
        return m_data[i];
    }
    T& front() noexcept {
        return m_data[0];
    }
    const T& front() const noexcept {
        return m_data[0];
    }
    // The vector must not be empty: m_size - 1 would wrap round. The same holds for pop_back.
    T& back() noexcept {
        return m_data[m_size - 1];
    }
    const T& back() const noexcept {
        return m_data[m_size - 1];
    }
    T* data() noexcept {
        return m_data;
    }
    const T* data() const noexcept {
        return m_data;
    }

    iterator begin() noexcept {
        return m_data;
    }
    iterator end() noexcept {
        return m_data + m_size;
    }
    const_iterator begin() const noexcept {
        return m_data;
    }
    const_iterator end() const noexcept {
        return m_data + m_size;
    }

    [[nodiscard]] bool empty() const noexcept {
        return m_size == 0;
    }
    [[nodiscard]] u64 size() const noexcept {
        return m_size;
    }
    [[nodiscard]] u64 capacity() const noexcept {
        return m_capacity;
    }
    [[nodiscard]] static constexpr u64 inlinecapacity() noexcept {
        return N;
    }
    [[nodiscard]] bool is_inline() const noexcept {
        return m_data == InlineData();
    }

    void reserve(u64 new_capacity) {
        if (new_capacity > m_capacity) {
            grow_to(new_capacity);
        }
    }

    void clear() noexcept {
        m_size = 0;
    }

    void push_back(const T& value) {
        // Copied first: value may live inside this vector's own storage.
        const T copy = value;
        if (m_size == m_capacity) {
            GrowForOneMore();
        }
        CopyBytes(m_data + m_size, &copy, 1);
        ++m_size;
    }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        // Built before any growth, because the arguments may refer to elements in the block that
        // growth frees.
        const T value(std::forward<Args>(args)...);
        if (m_size == m_capacity) {
            GrowForOneMore();
        }
        CopyBytes(m_data + m_size, &value, 1);
        return m_data[m_size++];
    }

    void pop_back() noexcept {
        --m_size;
    }

    void resize(u64 count) {
        resize(count, T{});
    }
    void resize(u64 count, const T& value) {
        // Copied because value may be an element of the block that grow_to frees. When count is
        // not above m_size the loop does nothing and the vector is just cut short.
        const T copy = value;
        if (count > m_capacity) {
            grow_to(count);
        }
        for (u64 i = m_size; i < count; ++i) {
            CopyBytes(m_data + i, &copy, 1);
        }
        m_size = count;
    }

    iterator insert(const_iterator pos, const T& value) {
        // Kept as an index because growth would leave pos pointing into the old storage.
        const u64 index = static_cast<u64>(pos - m_data);
        const T copy = value;
        if (m_size == m_capacity) {
            GrowForOneMore();
        }
        // The ranges overlap, hence memmove: with four elements and index 1, elements 1 to 3 move
        // to 2 to 4.
        std::memmove(static_cast<void*>(m_data + index + 1), m_data + index,
                     (m_size - index) * sizeof(T));
        CopyBytes(m_data + index, &copy, 1);
        ++m_size;
        return m_data + index;
    }

    // The range must not come from this vector, since each insertion shifts or reallocates its
    // elements. The position is worked out again from m_data each time for the same reason.
    template <std::input_iterator It>
    iterator insert(const_iterator pos, It first, It last) {
        u64 index = static_cast<u64>(pos - m_data);
        const u64 start = index;
        for (; first != last; ++first) {
            insert(m_data + index, *first);
            ++index;
        }
        return m_data + start;
    }

    iterator erase(const_iterator pos) {
        return erase(pos, pos + 1);
    }
    iterator erase(const_iterator first, const_iterator last) {
        const u64 index = static_cast<u64>(first - m_data);
        const u64 count = static_cast<u64>(last - first);
        // Closes the gap with the tail: erasing elements 1 and 2 of five moves 3 and 4 down to 1
        // and 2, leaving three.
        std::memmove(static_cast<void*>(m_data + index), m_data + index + count,
                     (m_size - index - count) * sizeof(T));
        m_size -= count;
        return m_data + index;
    }

    // The single growth step: never shrinks below the inline capacity.
    void grow_to(u64 new_capacity) {
        // The requested capacity must be at least m_size, as all current elements are copied into
        // the new block.
        new_capacity = std::max<u64>(new_capacity, N);
        T* const block = static_cast<T*>(::operator new(new_capacity * sizeof(T),
                                                        std::align_val_t{alignof(T)}));
        CopyBytes(block, m_data, m_size);
        // Runs after the copy, which reads the old storage, and before m_data changes, since it
        // frees what m_data points to.
        FreeHeap();
        m_data = block;
        m_capacity = new_capacity;
    }

private:
    static void CopyBytes(T* dst, const T* src, u64 count) noexcept {
        if (count != 0) {
            std::memcpy(static_cast<void*>(dst), src, count * sizeof(T));
        }
    }

    T* InlineData() noexcept {
        return reinterpret_cast<T*>(m_inline);
    }
    const T* InlineData() const noexcept {
        return reinterpret_cast<const T*>(m_inline);
    }

    // Grows by half plus one, so 8 becomes 13; the extra one lets a capacity of 1 grow to 2.
    void GrowForOneMore() {
        grow_to(m_capacity + m_capacity / 2 + 1);
    }

    // Leaves m_data as it was, so the caller must replace it at once or be the destructor.
    void FreeHeap() noexcept {
        if (!is_inline()) {
            ::operator delete(m_data, std::align_val_t{alignof(T)});
        }
    }

    // Expects that this vector owns no heap block. Inline elements have to be copied, while a heap
    // block just changes owner; either way other ends up empty, inline and usable again.
    void MoveFrom(SmallVector& other) noexcept {
        if (other.is_inline()) {
            m_data = InlineData();
            m_capacity = N;
            CopyBytes(m_data, other.m_data, other.m_size);
        } else {
            m_data = other.m_data;
            m_capacity = other.m_capacity;
            other.m_data = other.InlineData();
            other.m_capacity = N;
        }
        m_size = other.m_size;
        other.m_size = 0;
    }

    // Never null: it holds either the inline buffer or an owned heap block.
    T* m_data = InlineData();
    u64 m_size = 0;
    u64 m_capacity = N;
    alignas(T) unsigned char m_inline[N * sizeof(T)];
};

} // namespace Common

using Common::SmallVector;
