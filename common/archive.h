#pragma once

#include <concepts>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Serialization {

// A flat blob with a cursor. No header, tags or padding: a blob is exactly what was written, and
// must be read back in the same order.
struct Archive {
    Archive() = default;
    explicit Archive(std::vector<u8>&& bytes) noexcept : container{std::move(bytes)} {}

    void Advance(u64 size) {
        ASSERT_MSG(size <= container.size() - offset,
                   "Invalid or corrupted deserialization container/shader cache");
        offset += static_cast<u32>(size);
    }

    [[nodiscard]] u8* CurrPtr() noexcept {
        return container.data() + offset;
    }

    void Grow(u64 size) {
        container.resize(container.size() + size);
    }

    [[nodiscard]] bool IsEOF() const noexcept {
        return offset >= container.size();
    }

    u32 offset = 0;
    std::vector<u8> container;
};

struct Writer {
    explicit Writer(Archive& ar_) noexcept : ar{ar_} {}

    void Write(const void* ptr, u64 size) {
        // The cursor is 32 bits wide; running past it would silently overwrite the start.
        ASSERT(size <= std::numeric_limits<u32>::max() - ar.offset);
        const u64 end = u64{ar.offset} + size;
        if (end > ar.container.size()) {
            ar.container.resize(end);
        }
        if (size != 0) {
            std::memcpy(ar.CurrPtr(), ptr, size);
        }
        ar.offset = static_cast<u32>(end);
    }

    // A count as u64 followed by the elements.
    template <typename Container>
        requires std::same_as<typename Container::value_type, u32>
    void Write(const Container& values) {
        const u64 count = values.size();
        Write(&count, sizeof(count));
        for (const u32 value : values) {
            Write(&value, sizeof(value));
        }
    }

    Archive& ar;
};

struct Reader {
    explicit Reader(Archive& ar_) noexcept : ar{ar_} {}

    void Read(void* ptr, u64 size) {
        ASSERT_MSG(size <= ar.container.size() - ar.offset,
                   "Invalid or corrupted deserialization container/shader cache");
        if (size != 0) {
            std::memcpy(ptr, ar.CurrPtr(), size);
        }
        ar.offset += static_cast<u32>(size);
    }

    // Appends to what the container already holds.
    template <typename Container>
        requires std::same_as<typename Container::value_type, u32>
    void Read(Container& values) {
        u64 count = 0;
        Read(&count, sizeof(count));
        for (u64 i = 0; i < count; ++i) {
            values.push_back(0);
            Read(&values.back(), sizeof(u32));
        }
    }

    Archive& ar;
};

} // namespace Serialization
