/*
 * Constructs objects in place inside chunks of raw storage. Create builds a T in the slot that
 * Memory returns; Memory fills the current chunk and adds another when it is full. ReleaseContents
 * and the destructor both rely on DestroyAll, which goes by each chunk's used count.
 */
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Common {

// Append-only arena: objects never move and are destroyed only all together.
template <typename T>
class ObjectPool {
public:
    explicit ObjectPool(u64 chunk_size = 8192) : new_chunk_size{chunk_size} {
        node = &chunks.emplace_back(new_chunk_size);
    }

    ~ObjectPool() {
        DestroyAll();
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    template <typename... Args>
    [[nodiscard]] T* Create(Args&&... args) {
        return new (Memory()) T(std::forward<Args>(args)...);
    }

    // The slot counts as used at once, so the caller must construct a T in it before DestroyAll
    // runs its destructor.
    [[nodiscard]] void* Memory() {
        Chunk* chunk = node;
        if (chunk->used_objects == chunk->num_objects) {
            // Growing the vector may relocate the Chunk records, so node is set anew; the slots
            // stay put because each chunk holds them through a pointer.
            chunk = &chunks.emplace_back(new_chunk_size);
            node = chunk;
        }
        return &chunk->storage[chunk->used_objects++];
    }

    // A pool whose first chunk overflowed is rebuilt as one chunk big enough for everything it
    // held, so a later use of the same size allocates nothing.
    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        Chunk& front = chunks.front();
        // A second chunk appears only after the first is full. Three chunks of 64 give a total of
        // 64 + 64 * 2 = 192.
        if (front.used_objects == front.num_objects) {
            const u64 total = front.num_objects + new_chunk_size * (chunks.size() - 1);
            DestroyAll();
            chunks.clear();
            chunks.emplace_back(total);
        } else {
            DestroyAll();
            chunks.erase(chunks.begin() + 1, chunks.end());
        }
        node = &chunks.front();
    }

    // Exposed for inspection of the chunk layout.
    [[nodiscard]] u64 NumChunks() const noexcept {
        return chunks.size();
    }
    [[nodiscard]] u64 ChunkCapacity(u64 chunk) const noexcept {
        return chunks[chunk].num_objects;
    }
    [[nodiscard]] u64 ChunkUsed(u64 chunk) const noexcept {
        return chunks[chunk].used_objects;
    }

private:
    // Raw bytes with T's size and alignment, so a chunk can be allocated without constructing any
    // T.
    struct alignas(T) Storage {
        std::byte data[sizeof(T)];
    };

    struct Chunk {
        explicit Chunk(u64 size) : num_objects{size}, storage{std::make_unique_for_overwrite<Storage[]>(size)} {}

        u64 used_objects = 0;
        u64 num_objects;
        std::unique_ptr<Storage[]> storage;
    };

    void DestroyAll() noexcept {
        for (Chunk& chunk : chunks) {
            for (u64 i = 0; i < chunk.used_objects; ++i) {
                std::launder(reinterpret_cast<T*>(&chunk.storage[i]))->~T();
            }
            // Zeroing the count keeps a later DestroyAll from destroying the same objects twice.
            chunk.used_objects = 0;
        }
    }

    Chunk* node = nullptr;
    std::vector<Chunk> chunks;
    u64 new_chunk_size;
};

} // namespace Common
