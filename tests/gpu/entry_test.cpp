/*
 * Tests what surrounds the GPU library's start: checking the runtime's callback record, setting up
 * folders, game identity and tuning, the pause guard, the statistics line, settings lookup and the
 * window title shown while loading. Each test starts from gpu_test::FakeCallbacks() or plain
 * values and calls one step directly, without a window or a device. Much of the state is global,
 * such as the pause counter, the tuning and the statistics, so tests set what they depend on and
 * clear pointers to memory that is about to go away. Messages on stderr are compared word for
 * word, so changing their text means changing these tests.
 */
#include <dirent.h>
#include <sys/mman.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/host_layers.h"
#include "common/path_util.h"
#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "gpu/entry.h"
#include "gpu/settings_access.h"
#include "gpu/window_thread.h"
#include "tests/gpu/fake_host.h"

namespace {

// Linux lists one directory per thread of the process in /proc/self/task. Names starting with a
// dot are skipped, which drops "." and "..".
int ThreadCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

TEST(GpuEntry, RefusesABadRecordWithoutStartingAnything) {
    // Each case spoils one field of an otherwise valid record, so a refusal can only come from
    // that field. The lambdas capture nothing and therefore convert to plain function pointers.
    struct Case {
        const char* name;
        void (*spoil)(KelGpuCallbacks&);
    };
    // Both 135 and 137 are refused, so a struct_size above the expected one is as bad as one below
    // it.
    const Case cases[] = {
        {"size 135", [](KelGpuCallbacks& c) { c.struct_size = 135; }},
        {"size 137", [](KelGpuCallbacks& c) { c.struct_size = 137; }},
        {"backing", [](KelGpuCallbacks& c) { c.backing = nullptr; }},
        {"clamp", [](KelGpuCallbacks& c) { c.clamp = nullptr; }},
        {"visit_mappings", [](KelGpuCallbacks& c) { c.visit_mappings = nullptr; }},
        {"protect", [](KelGpuCallbacks& c) { c.protect = nullptr; }},
        {"mapping_epoch", [](KelGpuCallbacks& c) { c.mapping_epoch = nullptr; }},
        {"mapping_lock_shared", [](KelGpuCallbacks& c) { c.mapping_lock_shared = nullptr; }},
        {"mapping_unlock_shared", [](KelGpuCallbacks& c) { c.mapping_unlock_shared = nullptr; }},
    };
    // Taken before the first attempt and compared after the last, so a thread left running by any
    // refused call shows up.
    const int threads = ThreadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KelGpuCallbacks record = gpu_test::FakeCallbacks();
        // A marker that differs from the fake host's usual 0x10000000; finding it in Core::Host()
        // would mean a refused record had been stored.
        record.image_base = 0xABC000;
        c.spoil(record);
        testing::internal::CaptureStderr();
        EXPECT_EQ(kel_gpu_initialize(&record), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Nothing was copied.
        EXPECT_NE(Core::Host().image_base, 0xABC000u);
    }
    EXPECT_EQ(kel_gpu_initialize(nullptr), -1);
    EXPECT_EQ(ThreadCount(), threads);
    // The optional services and texts are not checked.
    KelGpuCallbacks record = gpu_test::FakeCallbacks();
    record.tsc_frequency = nullptr;
    record.serial = nullptr;
    EXPECT_TRUE(kel::AcceptCallbacks(&record));
}

TEST(GpuEntry, UserFoldersAreGpuSubfoldersExceptTheUserFolder) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kel-gpu-folders-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The subfolder does not exist yet, so SetUserFolders has to create the root as well as the
    // folders in it.
    const std::filesystem::path root = std::filesystem::path(pattern) / "x";
    kel::SetUserFolders(root);
    using Common::FS::PathType;
    EXPECT_EQ(Common::FS::GetUserPath(PathType::UserDir), root);
    EXPECT_EQ(Common::FS::GetUserPath(PathType::ShaderDir), root / "gpu-3");
    EXPECT_EQ(Common::FS::GetUserPathString(PathType::LicensesDir), (root / "gpu-19").string());
    for (int n = 0; n < 20; ++n) {
        EXPECT_TRUE(std::filesystem::is_directory(root / ("gpu-" + std::to_string(n)))) << n;
    }
    // Valid values end at 19, matching folders gpu-0 to gpu-19; 20 is the first one past them.
    EXPECT_THROW(Common::FS::GetUserPath(static_cast<PathType>(20)), std::out_of_range);
    // A folder that cannot be created raises.
    EXPECT_THROW(Common::FS::SetUserPath(PathType::LogDir, "/proc/no-such-folder/gpu"),
                 std::filesystem::filesystem_error);
    // Removes the mkdtemp folder, the parent of root. The global path table still names the
    // deleted folders after this.
    std::filesystem::remove_all(pattern);
}

TEST(GpuEntry, GameIdentityAndTuning) {
    KelGpuCallbacks record = gpu_test::FakeCallbacks();
    // Replaces the fake record's GAME00001, so the check below shows that the serial comes from
    // the record passed in.
    record.serial = "CUSA00001";
    record.sdk_version = 0x4508101;
    kel::RecordGame(record);
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    EXPECT_TRUE(info->initialized);
    EXPECT_EQ(info->GameSerial(), "CUSA00001");
    EXPECT_EQ(info->title, "Emberfall");
    // The version is not set in the record here; RecordGame leaves this text for it, and zero for
    // both firmware fields.
    EXPECT_EQ(info->app_ver, "01.00");
    EXPECT_EQ(info->sdk_ver, 0x4508101u);
    EXPECT_EQ(info->GetPSFAttributes().raw, 0x20800002u);
    EXPECT_EQ(info->firmware_ver, 0u);
    EXPECT_EQ(info->raw_firmware_ver, 0u);

    auto& tuning = Common::Perf::GetTuning();
    // A wrong value on purpose: only an actual write by FixTuning can bring back 524288, which is
    // 512 KiB.
    tuning.readback_window_bytes = 1;
    kel::FixTuning();
    EXPECT_EQ(tuning.readback_window_bytes.load(), 524288u);
    EXPECT_EQ(tuning.recorder_spin_us.load(), 20u);
    EXPECT_EQ(tuning.async_pipelines.load(), 0u);
    EXPECT_FALSE(tuning.asc_queue.load());
    EXPECT_TRUE(tuning.scout.load());
    EXPECT_TRUE(tuning.bind_prefetch.load());
    // The binding memo and the fast draw path are on in the product.
    EXPECT_TRUE(tuning.stage_memo.load());
    EXPECT_TRUE(tuning.fast_draw.load());
    // Switches not named keep their initial values.
    EXPECT_FALSE(tuning.gpu_checkpoints.load());
    EXPECT_EQ(tuning.hot_page_cooldown_frames.load(), 240u);
}

// The pause counter is armed only when it lies inside the mapped image; every other image keeps
// the guard off with one line.
TEST(PauseGuard, ArmedOnlyInsideTheMappedImage) {
    gpu_test::UseFakeHost();
    const uint64_t offset = kel::pause_guard::CounterOffset;
    // Rounds up to whole pages with the counter inside the last one: 0x1d1f7fc + 0x1000 =
    // 0x1d207fc, cut down to 0x1d20000. The 4-byte counter ends at 0x1d1f800, so it fits.
    const size_t size = (offset + 4096) & ~size_t{4095};
    auto* image = static_cast<uint8_t*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(image, MAP_FAILED);
    const uint64_t base = reinterpret_cast<uint64_t>(image);
    *reinterpret_cast<uint32_t*>(image + offset) = 5;

    KelGpuCallbacks record = gpu_test::FakeCallbacks();
    record.image_base = base;
    // A small image: the counter's address lies past its end.
    gpu_test::FakeMappings() = {{base, 0x10000, image}};
    // Starts from null so that the check after the refusal is not answered by an earlier test's
    // pointer. The whole image is mapped in reality; only the fake list says it is 0x10000 bytes
    // long.
    kel::pause_guard::counter = nullptr;
    testing::internal::CaptureStderr();
    kel::ArmPauseGuard(record);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PAUSE_GUARD off: counter eboot+0x1d1f7fc is outside the mapped image\n");
    EXPECT_EQ(kel::pause_guard::counter.load(), nullptr);
    EXPECT_FALSE(kel::pause_guard::Blocked());

    // Now the list covers the counter. The guard reads it while arming, so the message contains
    // the 5 stored above.
    gpu_test::FakeMappings() = {{base, size, image}};
    testing::internal::CaptureStderr();
    kel::ArmPauseGuard(record);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PAUSE_GUARD on: counter eboot+0x1d1f7fc = 5, hold 3000 ms\n");
    EXPECT_EQ(kel::pause_guard::counter.load(), reinterpret_cast<uint32_t*>(image + offset));
    // Cleared before the unmap, since the guard would otherwise keep a pointer into memory that is
    // gone.
    kel::pause_guard::counter = nullptr;
    munmap(image, size);
}

// Passes the time in as milliseconds, so the hold is tested without waiting. The last call that
// sees a nonzero counter is at 2500, so the guard holds until 2500 + 3000 = 5500. The call at 2600
// finds the counter at 0 and does not extend that.
TEST(PauseGuard, EngagesWhilePausedAndHoldsThreeSeconds) {
    uint32_t game_counter = 0;
    kel::pause_guard::counter = &game_counter;
    kel::pause_guard::active = false;
    // A running count; the two paused calls together must add only one.
    const uint64_t engaged = kel::pause_guard::engaged.load();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kel::pause_guard::BlockedAt(1000));
    game_counter = 2;
    EXPECT_TRUE(kel::pause_guard::BlockedAt(2000));
    EXPECT_TRUE(kel::pause_guard::BlockedAt(2500)); // still paused: no second message
    game_counter = 0;
    EXPECT_TRUE(kel::pause_guard::BlockedAt(2600));
    EXPECT_TRUE(kel::pause_guard::BlockedAt(5499)); // 2999 ms after the last paused call
    EXPECT_FALSE(kel::pause_guard::BlockedAt(5500));
    EXPECT_FALSE(kel::pause_guard::BlockedAt(5600));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PAUSE_GUARD engaged: native paths off\nPAUSE_GUARD released: native paths on\n");
    EXPECT_EQ(kel::pause_guard::engaged.load(), engaged + 1);
    // The counter is a local variable, so the global pointer must not outlive this function.
    kel::pause_guard::counter = nullptr;
}

// Totals are divided by the frame count: 30 / 3 = 10.0 reads, 3 / 3 = 1.0 waits, and 4,500,000 ns
// = 4.5 ms, / 3 = 1.500. The counters are global and the remaining ones are expected to be zero,
// so nothing may have been added to them beforehand.
TEST(UnifiedStats, ReportTakesAndClearsEachCounterPerFrame) {
    using kel::unified::Stat;
    kel::unified::Add(Stat::Reads, 30);
    kel::unified::Add(Stat::CpLabelWaits, 3);
    kel::unified::Add(Stat::CpReadWaitNs, 4'500'000);
    testing::internal::CaptureStderr();
    kel::unified::Report(3);
    kel::unified::Report(1); // everything was cleared by the first report
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "UNIFIED_STATS frames=3 reads/frame=10.0 untouched_reads/frame=0.0 writes/frame=0.0 "
              "image_sources/frame=0.0 cp_writes/frame=0.0 cp_write_bytes/frame=0.0 "
              "cp_writes_touched/frame=0.0 fences_deferred/frame=0.0 fences_outside/frame=0.0 "
              "fences_flushed/frame=0.0 cp_label_waits/frame=1.0 cp_read_syncs/frame=0.0 "
              "cp_read_wait_ms/frame=1.500\n"
              "UNIFIED_STATS frames=1 reads/frame=0.0 untouched_reads/frame=0.0 writes/frame=0.0 "
              "image_sources/frame=0.0 cp_writes/frame=0.0 cp_write_bytes/frame=0.0 "
              "cp_writes_touched/frame=0.0 fences_deferred/frame=0.0 fences_outside/frame=0.0 "
              "fences_flushed/frame=0.0 cp_label_waits/frame=0.0 cp_read_syncs/frame=0.0 "
              "cp_read_wait_ms/frame=0.000\n");
    EXPECT_EQ(kel::unified::RangeBase(), 0x20000000u);
    EXPECT_EQ(kel::unified::RangeSize(), 0x20000000u);
}

// This test program exports no settings_get: every setting is absent, and the load-time switches
// take their defaults.
TEST(SettingsAccess, WithoutTheRuntimeEverySettingIsAbsent) {
    EXPECT_EQ(kel::Setting("gpu_memory"), nullptr);
    EXPECT_EQ(kel::Setting("fullscreen"), nullptr);
    EXPECT_FALSE(kel::unified::enabled);
    EXPECT_EQ(kel::fsr::g_sharpness.load(), 0);
    kel::unified::Add(kel::unified::Stat::Writes, 1);
    testing::internal::CaptureStderr();
    // A write has just been counted, yet with the switch off nothing is printed.
    kel::unified::MaybeReport();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// In phase 1 a total of 0 drops the "/ total" part, while phases 4 and 5 print it even then, as in
// "3 / 0". Phases without a text of their own, up to values too large for a signed int, fall back
// to the finishing text.
TEST(LoadingTitle, StatusTextByPhase) {
    const struct {
        uint32_t phase, entries, total;
        const char* text;
    } cases[] = {
        {0, 5, 9, "Starting..."},
        {1, 12, 0, "Loading shaders  12"},
        {1, 12, 40, "Loading shaders  12 / 40"},
        {4, 0, 7, "Preparing shaders (first run only)  0 / 7"},
        {5, 3, 0, "Indexing the game's shaders (first run only)  3 / 0"},
        {2, 1, 1, "Finishing shaders..."},
        {3, 1, 1, "Finishing shaders..."},
        {6, 1, 1, "Finishing shaders..."},
        {4000000000u, 1, 1, "Finishing shaders..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kel::StartupStatusText(c.phase, c.entries, c.total), c.text) << c.phase;
    }
}

// Update returns true when the composed title differs from the last one, so a caller can skip
// setting the window title again. Changing only the total from 0 to 40 alters the text and counts
// as a change.
TEST(LoadingTitle, SetOnlyWhenTheTextChanges) {
    kel::LoadingTitle title;
    EXPECT_TRUE(title.Update("Emberfall", 1, 12, 0));
    EXPECT_EQ(title.Current(), "Emberfall - Loading shaders  12");
    EXPECT_FALSE(title.Update("Emberfall", 1, 12, 0));
    EXPECT_TRUE(title.Update("Emberfall", 1, 12, 40));
    EXPECT_EQ(title.Current(), "Emberfall - Loading shaders  12 / 40");
    EXPECT_FALSE(title.Update("Emberfall", 1, 12, 40));
}

} // namespace
