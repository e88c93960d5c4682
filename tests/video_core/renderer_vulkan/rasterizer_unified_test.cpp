// End-of-pipe labels in the unified guest heap through the real command processor: the guest
// window imported on the test device, a dispatch writing it in place, and labels whose writes
// wait for the GPU while the command processor already takes them as written.
#include <functional>

#include <sys/mman.h>

#include "common/unified_stats.h"
#include "rasterizer_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace Vulkan::Test {
namespace {

using Pm4Test::Pm4Builder;
using VideoCore::BufferCache;

constexpr u32 Base = 500;
constexpr u32 NoInterrupt = 0, IrqConfirm = 2, Data32 = 1, Data64 = 2, Equal = 3;
constexpr u32 EosSignalFence = 2;

// The unified heap's guest window (512 MiB at its fixed guest address), a memfd seen as the guest
// view and as the backing the heap imports. Mapped once per process; untouched pages cost nothing.
class UnifiedWindow {
public:
    static UnifiedWindow& Get() {
        static UnifiedWindow window;
        return window;
    }
    u8* At(u64 offset) const {
        return guest + offset;
    }
    void Announce() const {
        KelTest::MapFromHost(BufferCache::UNIFIED_BASE, BufferCache::UNIFIED_SIZE, alias);
    }

private:
    UnifiedWindow() {
        const auto [view, backing] = MapGuestFile(BufferCache::UNIFIED_BASE, BufferCache::UNIFIED_SIZE);
        if (view != reinterpret_cast<u8*>(BufferCache::UNIFIED_BASE)) {
            throw std::runtime_error("the unified window's guest range is taken");
        }
        guest = view;
        alias = backing;
    }

    u8* guest{};
    u8* alias{};
};

class RasterizerUnifiedTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        kel::unified::enabled = true;
        UnifiedWindow::Get().Announce();
        shader = LoadShader("cs_groups", GroupsShaderHash);
        marker = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
        // Input, output and label each in a 64 KiB chunk of their own.
        input = reinterpret_cast<u32*>(UnifiedWindow::Get().At(0x10000));
        output = reinterpret_cast<u32*>(UnifiedWindow::Get().At(0x20000));
        label = reinterpret_cast<u32*>(UnifiedWindow::Get().At(0x30000));
        for (u32 i = 0; i < Elements; ++i) {
            input[i] = 3 * i + 1;
        }
        std::fill_n(output, 2 * Elements, 0xEEEEEEEEu);
        std::fill_n(label, 64, 0u); // the window outlives each test
        const vk::SemaphoreTypeCreateInfo timeline{vk::SemaphoreType::eTimeline, 0};
        hold = Check(device().createSemaphoreUnique({{}, &timeline}));
    }
    void TearDown() override {
        Release(); // nothing may stay blocked behind the held queue
        RasterizerTest::TearDown();
        hold.reset();
        kel::unified::enabled = false;
    }

    // The command processor's next submission waits for the host: the GPU runs nothing until
    // Release, while the command processor goes on.
    void HoldTheGpu() {
        const u64 until = ++held;
        cp->SendCommand<true>([this, until] { scheduler->AddCrossWait(*hold, until); });
    }
    void Release() {
        if (hold && released < held) {
            released = held;
            Check(device().signalSemaphore({*hold, released}));
        }
    }
    // The value of the label the rasterizer still has to write, asked on the command processor's
    // thread like the packets that ask it.
    std::optional<u32> Pending(const u32* at) {
        std::optional<u32> pending;
        cp->SendCommand<true>([&] {
            u32 value = 0;
            if (raster->PendingUnifiedLabel(reinterpret_cast<VAddr>(at), value)) {
                pending = value;
            }
        });
        return pending;
    }
    // Groups of the shader over `groups` groups, element `first` on.
    void Dispatch(Pm4Builder& b, u32 first, u32 groups, u32 base) {
        ProgramGroups(b, shader, input + first, output + first, groups * GroupsSize * 4, base);
        b.DispatchDirect(groups, 1, 1, 1);
    }

    static constexpr u32 Elements = 4 * GroupsSize;
    u8* shader{};
    u32* marker{};
    u32* input{};
    u32* output{};
    u32* label{};
    vk::UniqueSemaphore hold;
    u64 held{};
    u64 released{};
};

TEST_F(RasterizerUnifiedTest, DeferredLabelReadsPendingUntilTheGpuFinishes) {
    HoldTheGpu();
    // Two dispatches each followed by a label without an interrupt: the first is submitted at
    // once, the second may wait for the command processor to go idle. The guest then waits for
    // the second label and writes a marker outside the heap.
    Pm4Builder b;
    Dispatch(b, 0, 2, Base);
    b.EventWriteEop(label, NoInterrupt, Data32, 0xA1);
    Dispatch(b, 2 * GroupsSize, 2, Base + 1);
    b.EventWriteEop(label, NoInterrupt, Data32, 0xA2);
    b.WaitRegMem(Equal, true, reinterpret_cast<u64>(label), 0xA2, 0xFFFFFFFF);
    b.WriteData(marker, {0x600D});
    Submit(b);

    // The wait went by on the pending label while the GPU has run nothing.
    ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(marker) == 0x600D; }))
        << "the command processor waits for a label the GPU has not written";
    EXPECT_EQ(Pending(label), std::optional<u32>{0xA2});
    EXPECT_EQ(LoadGuest<u32>(label), 0u) << "written before the GPU ran";
    EXPECT_EQ(LoadGuest<u32>(&output[0]), 0xEEEEEEEEu);

    Release();
    ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(label) == 0xA2; }));
    // The label follows the GPU's bytes: everything the dispatches wrote is in guest memory.
    for (u32 i = 0; i < 2 * Elements; ++i) {
        const u32 expected = i < Elements ? 2 * (3 * i + 1) + Base + (i >= 2 * GroupsSize) : 0xEEEEEEEE;
        ASSERT_EQ(LoadGuest<u32>(&output[i]), expected) << "element " << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return !Pending(label).has_value(); }));
    EXPECT_EQ(raster->GetBufferCache().UnifiedBuffer()->CpuAddr(), BufferCache::UNIFIED_BASE);
}

// Every packet that writes a label at the end of the pipe defers it the same way.
TEST_F(RasterizerUnifiedTest, EveryEndOfPipeLabelWaitsForTheGpu) {
    struct Case {
        const char* what;
        bool compute_ring;
        std::function<void(Pm4Builder&, u32*, u32)> write;
    };
    const Case cases[] = {
        {"end-of-shader fence", false,
         [](Pm4Builder& b, u32* at, u32 value) { b.EventWriteEos(at, EosSignalFence, value); }},
        {"64-bit end-of-pipe fence with an interrupt", false,
         [](Pm4Builder& b, u32* at, u32 value) {
             b.EventWriteEop(at, IrqConfirm, Data64, (u64{0xC0DE} << 32) | value);
         }},
        {"release on a compute ring", true,
         [](Pm4Builder& b, u32* at, u32 value) { b.ReleaseMem(at, NoInterrupt, Data32, value); }},
    };
    u32* ring = reinterpret_cast<u32*>(GuestHeap::Get().Block(4096));
    u32* read_ptr = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    const auto queue = cp->MapAsc(reinterpret_cast<u64>(ring), read_ptr, 1024, 0);
    ASSERT_TRUE(queue.has_value());
    u32 round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        u32* at = label + 16 * round;
        const u32 value = 0xB0 + round;
        std::fill_n(output, Elements, 0xEEEEEEEEu);
        HoldTheGpu();
        Pm4Builder b;
        Dispatch(b, 0, 4, Base + round);
        c.write(b, at, value);
        b.WaitRegMem(Equal, true, reinterpret_cast<u64>(at), value, 0xFFFFFFFF);
        b.WriteData(marker, {value});
        if (c.compute_ring) {
            const auto snapshot = cp->DescribeAsc(*queue);
            ASSERT_TRUE(snapshot.has_value());
            ASSERT_TRUE(cp->SubmitAsc(*queue, b.Span(), snapshot->generation));
        } else {
            Submit(b);
        }
        ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(marker) == value; }));
        EXPECT_EQ(Pending(at), std::optional<u32>{value});
        EXPECT_EQ(LoadGuest<u32>(at), 0u);
        EXPECT_EQ(LoadGuest<u32>(&output[Elements - 1]), 0xEEEEEEEEu);
        Release();
        ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(at) == value; }));
        for (u32 i = 0; i < Elements; ++i) {
            ASSERT_EQ(LoadGuest<u32>(&output[i]), 2 * (3 * i + 1) + Base + round) << "element " << i;
        }
    }
    EXPECT_EQ(LoadGuest<u32>(label + 16 * 2 + 1), 0xC0DEu) << "the high half of the 64-bit fence";
}

} // namespace
} // namespace Vulkan::Test
