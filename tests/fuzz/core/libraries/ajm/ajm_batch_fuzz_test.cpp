// Seeded mutations of valid batch buffers started through the audio job manager, with the address
// and undefined-behaviour sanitizers watching: the buffer pointers and sizes of the chunks are set
// to null, unmapped, non-canonical and out-of-range addresses and to host heap and host stack
// memory, and the sizes to extremes. Every start must be answered, and a batch that runs must
// write only into guest memory: the host blocks keep their bytes, and the unmapped range is a
// reservation with no access, so a read or write there would end the test.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/memory.h"
#include "tests/fuzz/fuzz_budget.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace Libraries::Ajm {
namespace {

// Layout of the 1 MiB guest block as offsets from its base. Random input fills 0x1000 to 0x2000,
// the outputs end at 0x4000 + 0x4000 + 0x2000 + 0x2000 = 0xC000, and the sidebands start at
// 0x20000, so nothing overlaps before mutation. A batch has to stay under 0x1000 bytes or it
// overwrites the input.
constexpr std::uint64_t kGuestSize = 1 << 20;
constexpr std::uint64_t kBatchAt = 0;
constexpr std::uint64_t kInputAt = 0x1000;
constexpr std::uint64_t kOutputAt = 0x4000;
constexpr std::uint64_t kSidebandAt = 0x20000;

struct Regions {
    std::uint8_t* guest = nullptr;
    std::uint8_t* unmapped = nullptr;

    Regions() {
        guest = static_cast<std::uint8_t*>(::mmap(nullptr, kGuestSize, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        unmapped = static_cast<std::uint8_t*>(
            ::mmap(nullptr, kGuestSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        // The block is recorded with its own host address as the start, so the pointers written
        // into a batch are plain pointers into this block. The no-access range is not recorded.
        KelTest::HostMappings::Get().Record(
            reinterpret_cast<std::uint64_t>(guest), kGuestSize, guest);
    }
};

// A thread whose stack holds a block the batches must not touch, alive until the test ends.
class StackBlock {
public:
    StackBlock() {
        // The lambda keeps `this`, so the object must stay where it is until the thread has been
        // joined.
        thread = std::thread([this] {
            std::array<std::uint8_t, 4096> block;
            block.fill(0x5A);
            address.set_value(block.data());
            // The array exists only while this lambda runs, so waiting here keeps the address
            // valid for the fuzz loop.
            done.get_future().wait();
            intact = std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0x5A; });
        });
        // Blocks until the thread has filled the block and published its address.
        data = address.get_future().get();
    }
    // Call once, as a second set_value throws. The join orders the thread's write of `intact`
    // before the read, so a plain bool is enough.
    bool Finish() {
        done.set_value();
        thread.join();
        return intact;
    }
    std::uint8_t* data = nullptr;

private:
    std::promise<std::uint8_t*> address;
    std::promise<void> done;
    std::thread thread;
    bool intact = false;
};

// A valid batch of every job kind; the offsets of its 16-byte buffer chunks.
std::vector<std::size_t> BuildBatch(std::uint8_t* g, const std::array<u32, 3>& instances, std::size_t* size) {
    // Each builder call returns the position after the job it wrote, so `p` ends at the end of the
    // batch and gives its size.
    std::uint8_t* p = g + kBatchAt;
    const void* inline_data = nullptr;
    const char text[16] = "inline bytes";
    // `inline_data` is used below as the second input of the split job, so that job reads bytes
    // stored in the batch itself.
    p = static_cast<std::uint8_t*>(BatchJobInlineBuffer(p, text, sizeof(text), &inline_data));
    const u64 all = JobFlags::Stream | JobFlags::Format | JobFlags::GaplessDecode |
                    JobFlags::MultipleFrames | JobFlags::GetCodecInfo | 1;
    p = static_cast<std::uint8_t*>(BatchJobRunBufferRa(p, instances[0], all, g + kInputAt, 512,
                                                       g + kOutputAt, 0x4000, g + kSidebandAt, 96, nullptr));
    const AjmBuffer inputs[2] = {{g + kInputAt + 512, 256}, {const_cast<std::uint8_t*>(
                                                                 static_cast<const std::uint8_t*>(inline_data)), 16}};
    const AjmBuffer outputs[2] = {{g + kOutputAt + 0x4000, 0x2000}, {g + kOutputAt + 0x6000, 0x2000}};
    // Sidebands sit 128 bytes apart, at 0, 128, 256 and 384, and the largest is 96 bytes, so the
    // jobs do not write over each other's results.
    p = static_cast<std::uint8_t*>(BatchJobRunSplitBufferRa(p, instances[2], all, inputs, 2, outputs, 2,
                                                            g + kSidebandAt + 128, 96, g + 8));
    p = static_cast<std::uint8_t*>(BatchJobControlBufferRa(
        p, instances[1], JobFlags::Initialize | JobFlags::GaplessDecode | JobFlags::Reset | 1,
        g + kInputAt + 1024, 16, g + kSidebandAt + 256, 32, nullptr));
    p = static_cast<std::uint8_t*>(BatchJobControlBufferRa(
        p, kStatisticsInstance,
        StatisticsFlags::Engine | StatisticsFlags::EnginePerCodec | StatisticsFlags::Memory | 1,
        g + kInputAt + 2048, 16, g + kSidebandAt + 384, 64, nullptr));
    *size = static_cast<std::size_t>(p - (g + kBatchAt));

    std::vector<std::size_t> chunks;
    // Walks the finished batch: a job is an 8-byte head, with its payload length at +4, then the
    // payload. A job at 24 with length 40 is followed by one at 24 + 8 + 40 = 72. This trusts the
    // lengths, so it has to run before mutation.
    for (std::size_t at = 0; at < *size;) {
        std::uint32_t header;
        std::uint32_t length;
        std::memcpy(&header, g + kBatchAt + at, 4);
        std::memcpy(&length, g + kBatchAt + at + 4, 4);
        if ((header & 0x3F) == 0) {
            for (std::size_t c = at + 8; c < at + 8 + length;) {
                const std::uint32_t ident = g[kBatchAt + c] & 0x3F;
                // These two kinds take 8 bytes and hold no buffer address, so they are stepped
                // over. The others take 16 bytes, with the size at +4 and the address at +8.
                if (ident == 3 || ident == 4) {
                    c += 8;
                    continue;
                }
                chunks.push_back(c);
                c += 16;
            }
        }
        at += 8 + length;
    }
    return chunks;
}

TEST(AjmBatchFuzz, BufferPointersAndSizesNeverReachOutsideGuestMemory) {
    static Regions regions;
    std::uint8_t* const g = regions.guest;
    std::vector<std::uint8_t> heap(4096, 0x5A);
    StackBlock stack;

    u32 context = 0;
    ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    std::array<u32, 3> instances{};
    // The index in `instances` is the codec type, and BuildBatch uses all three. The module is
    // registered before an instance of its type is created.
    for (u32 type = 0; type < 3; ++type) {
        ASSERT_EQ(sceAjmModuleRegister(context, static_cast<AjmCodecType>(type), 0), 0);
        u32 instance = 0;
        ASSERT_EQ(sceAjmInstanceCreate(context, static_cast<AjmCodecType>(type), 1 | 2u << 3, &instance), 0);
        instances[type] = instance;
    }

    FuzzBudget fuzz;
    int started = 0;
    int refused = 0;
    while (fuzz.Next()) {
        // Clears what the previous batch wrote, so guest contents do not carry over between seeds.
        std::memset(g, 0, kGuestSize);
        for (std::uint64_t i = 0; i < 4096; ++i) {
            g[kInputAt + i] = static_cast<std::uint8_t>(fuzz.rng());
        }
        std::size_t size = 0;
        const std::vector<std::size_t> chunks = BuildBatch(g, instances, &size);
        const std::uint64_t steps = 1 + fuzz.Below(3);
        for (std::uint64_t step = 0; step < steps; ++step) {
            // Only the size and address fields of a chunk are changed, so job lengths and chunk
            // kinds stay valid. Steps may pick the same chunk again and leave both its fields
            // mutated.
            const std::size_t chunk = kBatchAt + fuzz.Pick(chunks);
            if (fuzz.Below(3) == 0) {
                // 0xFFFFF is one byte less than the guest block, so from the input at 0x1000 it
                // runs 4095 bytes past the end.
                static constexpr std::uint32_t sizes[] = {0, 1, 8, 4096, 0x10000, 0xFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
                const std::uint32_t value = sizes[fuzz.Below(std::size(sizes))];
                std::memcpy(g + chunk + 4, &value, 4);
                continue;
            }
            // A multiple of 8 from 0 to 4088, which keeps heap and stack addresses inside their
            // 4096-byte blocks.
            const std::uint64_t low = fuzz.Below(4096) & ~std::uint64_t{7};
            const std::uint64_t addresses[] = {
                0,
                reinterpret_cast<std::uint64_t>(regions.unmapped) + low,
                0x8000'0000'0000'0000ull | low,
                (std::uint64_t{1} << 40) + low,
                (std::uint64_t{1} << 41) + (fuzz.rng() & ~std::uint64_t{7} & 0xFFFF'FFFFull),
                reinterpret_cast<std::uint64_t>(heap.data()) + low,
                reinterpret_cast<std::uint64_t>(stack.data) + low,
                reinterpret_cast<std::uint64_t>(g) + kGuestSize - 8 - low,
            };
            // The last candidate starts near the end of the guest block: with `low` 0 only 8 bytes
            // remain, so a 512-byte buffer there reaches 504 bytes outside.
            const std::uint64_t value = addresses[fuzz.Below(std::size(addresses))];
            std::memcpy(g + chunk + 8, &value, 8);
        }
        u32 batch = 0;
        const int result = sceAjmBatchStartBuffer(context, g + kBatchAt, static_cast<u32>(size), 0, nullptr, &batch);
        ASSERT_TRUE(result == 0 || result == ORBIS_AJM_ERROR_INVALID_ADDRESS ||
                    result == ORBIS_AJM_ERROR_MALFORMED_BATCH)
            << "seed " << fuzz.seed << " answered " << std::hex << result;
        if (result == 0) {
            ++started;
            // Waiting ends the batch before the heap is compared and before the next round clears
            // guest memory under it.
            ASSERT_EQ(sceAjmBatchWait(context, batch, ORBIS_AJM_WAIT_INFINITE, nullptr), 0) << "seed " << fuzz.seed;
        } else {
            ++refused;
        }
        ASSERT_TRUE(std::all_of(heap.begin(), heap.end(), [](std::uint8_t b) { return b == 0x5A; }))
            << "seed " << fuzz.seed;
    }
    // The stack block is checked once, after all rounds, because its own thread does the
    // comparison. A failure here therefore names no seed, unlike the heap check.
    EXPECT_TRUE(stack.Finish());
    // Both outcomes were met: some mutations leave a batch that runs, most are refused.
    EXPECT_GT(started, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace Libraries::Ajm
