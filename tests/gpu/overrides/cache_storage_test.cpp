/*
 * Checks the on-disk blob store for shaders and pipelines: what a closed store refuses, how a read
 * is answered from the prefetch or from the file, how a folder is cleaned, reset or refused, and
 * what a killed writer leaves behind. Tests put files straight into the title's folder, open the
 * store so that it picks them up, then compare what it loads or what lies on disk. The store
 * outlives each test, so the fixture closes it every time, and files meant for the prefetch have
 * to exist before Open.
 */
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/cache/title_folder.h"
#include "common/atomic_file.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/cache_storage.h"

namespace {

namespace fs = std::filesystem;
using Storage::BlobType;
using Storage::DataBase;

std::vector<u8> FileBytes(const fs::path& path) {
    std::vector<u8> bytes;
    Common::FS::ReadWholeFile(path, bytes);
    return bytes;
}

// The stream is a temporary, so it is flushed and closed before this returns. An existing file is
// replaced, but missing parent folders are not created and a failed write goes unreported.
void PutFile(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Each test gets its own user folder and title; the store is the process-wide one.
class CacheStorageTest : public testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the store is closed and its preload
    // finished while title still exists.
    void TearDown() override {
        store().Close();
        store().FinishPreload();
    }
    static DataBase& store() {
        return DataBase::Instance();
    }

    // Has to stay ahead of root and folder, which are references to its members and are bound in
    // declaration order.
    KelTest::TitleFolder title{"kel_store_"};
    const fs::path& root = title.root;
    const fs::path& folder = title.folder;
};

TEST_F(CacheStorageTest, ClosedStoreRefusesWritesAndLeavesReadsAlone) {
    std::vector<u8> data{1, 2, 3};
    // std::move is only a cast; the vector is emptied only if Save takes it, so a refusal has to
    // come before that.
    EXPECT_FALSE(store().Save(BlobType::ShaderMeta, "x", std::move(data)));
    EXPECT_EQ(data.size(), 3u) << "a refused save keeps the caller's data";
    // The 9 is a marker: a closed store must not touch the caller's vector, while an open store
    // empties it for a missing record.
    std::vector<u8> out{9};
    store().Load(BlobType::ShaderMeta, "x", out);
    EXPECT_EQ(out, std::vector<u8>{9});

    store().Open();
    ASSERT_TRUE(store().IsOpened());
    EXPECT_TRUE(store().Save(BlobType::PipelineKey, "k", std::vector<u8>{4, 5}));
    store().Close();
    // A second Close must be harmless, since TearDown closes the store once more.
    store().Close();
    EXPECT_EQ(FileBytes(folder / "k.key"), (std::vector<u8>{4, 5}))
        << "a save queued before Close is on disk when it returns";
    EXPECT_FALSE(store().Save(BlobType::PipelineKey, "k", std::vector<u8>{6}));
}

TEST_F(CacheStorageTest, ReadsComeFromThePrefetchOnceThenFromTheFile) {
    fs::create_directories(folder);
    PutFile(folder / "0x0000000000000001.meta", {1, 2, 3});
    // Ten bytes: the little-endian words 1 and 2, then two bytes that do not fill a third word.
    PutFile(folder / "w_0.spv", {1, 0, 0, 0, 2, 0, 0, 0, 7, 7});
    PutFile(folder / "empty.key", {});
    PutFile(folder / "profile.bin", {5});

    testing::internal::CaptureStderr();
    store().Open();
    const std::string err = testing::internal::GetCapturedStderr();
    // The empty record and the profile count too. The space after the 4 keeps a number such as 40
    // from matching.
    EXPECT_NE(err.find("CACHE_PREFETCH files=4 "), std::string::npos) << err;

    // Prefetched, then deleted on disk: the first read is answered from memory only.
    fs::remove(folder / "0x0000000000000001.meta");
    std::vector<u8> bytes;
    store().Load(BlobType::ShaderMeta, "0x0000000000000001", bytes);
    EXPECT_EQ(bytes, (std::vector<u8>{1, 2, 3}));
    // The first read used up the prefetched copy, so this one goes to the deleted file and must
    // clear the bytes still held from before.
    store().Load(BlobType::ShaderMeta, "0x0000000000000001", bytes);
    EXPECT_TRUE(bytes.empty());

    std::vector<u32> words;
    store().Load(BlobType::ShaderBinary, "w_0", words);
    EXPECT_EQ(words, (std::vector<u32>{1, 2})) << "the trailing partial word is dropped";
    store().Load(BlobType::ShaderBinary, "w_0", words);
    EXPECT_EQ(words, (std::vector<u32>{1, 2})) << "the same from the file";

    // A name that carries an extension names the same file as the bare name.
    store().Load(BlobType::ShaderProfile, "profile.bin", bytes);
    EXPECT_EQ(bytes, std::vector<u8>{5});
    bytes = {1};
    store().Load(BlobType::PipelineKey, "empty", bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(CacheStorageTest, ForEachBlobMatchesExtensionEndingsAndSurvivesOddEntries) {
    fs::create_directories(folder / "dir.key");
    PutFile(folder / "a.key", {1});
    // Its extension only ends in "key", yet the visit below is expected to include it.
    PutFile(folder / "b.oldkey", {2});
    PutFile(folder / "c.meta", {3});
    PutFile(folder / "d.key.tmp-1", {4});
    store().Open();
    EXPECT_FALSE(fs::exists(folder / "d.key.tmp-1")) << "leftovers of killed writes are removed";
    std::vector<u8> seen;
    store().ForEachBlob(BlobType::PipelineKey, [&](std::vector<u8>&& bytes) {
        seen.insert(seen.end(), bytes.begin(), bytes.end());
    });
    // The visiting order is not part of what is checked, so the bytes are sorted first.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<u8>{1, 2}));
    // A folder where a record should be reads as a missing record.
    std::vector<u8> bytes{7};
    store().Load(BlobType::PipelineKey, "dir", bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(CacheStorageTest, AFolderOfLeftoversOnlyIsCleanedAndStillReportsItsPrefetch) {
    fs::create_directories(folder);
    PutFile(folder / "0x0000000000000001.meta.tmp-7", {1, 2});
    testing::internal::CaptureStderr();
    store().Open();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CACHE_PREFETCH files=0 mb=0.0 "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(folder / "0x0000000000000001.meta.tmp-7"));
    std::vector<u8> bytes{9};
    store().Load(BlobType::ShaderMeta, "0x0000000000000001", bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(CacheStorageTest, ResetMovesTheFolderAsideReplacingAnOlderOne) {
    fs::create_directories(fs::path{folder.native() + ".incompatible"});
    PutFile(fs::path{folder.native() + ".incompatible"} / "old.key", {1});
    store().Open();
    // This write may still be queued when Reset is called; it has to end up in the folder that is
    // moved aside, not in the new one.
    ASSERT_TRUE(store().Save(BlobType::PipelineKey, "new", std::vector<u8>{2}));
    bool ran = false;
    store().SetBeforeClose([&] { ran = true; });
    store().Reset();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(store().IsOpened());
    const fs::path aside{folder.native() + ".incompatible"};
    EXPECT_FALSE(fs::exists(aside / "old.key"));
    EXPECT_EQ(FileBytes(aside / "new.key"), std::vector<u8>{2});
    EXPECT_TRUE(fs::is_empty(folder));

    store().Close();
    store().Reset();
    EXPECT_FALSE(store().IsOpened()) << "Reset on a closed store does nothing";
}

TEST_F(CacheStorageTest, AFolderThatCannotBeCreatedLeavesTheStoreClosed) {
    fs::create_directories(root / "gpu-14");
    PutFile(folder, {1});  // a file where the title's folder belongs
    store().Open();
    EXPECT_FALSE(store().IsOpened());
    EXPECT_FALSE(store().Save(BlobType::PipelineKey, "k", std::vector<u8>{1}));
}

TEST_F(CacheStorageTest, ReplaceFileNeverLeavesAHalfWrittenTarget) {
    fs::create_directories(root);
    const fs::path target = root / "target";
    PutFile(target, {1, 2, 3});
    // No folder for the temporary file: nothing is opened and the target stays.
    auto result = Common::FS::ReplaceFile(target, std::vector<u8>{9}, root / "none" / "tmp");
    EXPECT_FALSE(result.opened);
    EXPECT_EQ(FileBytes(target), (std::vector<u8>{1, 2, 3}));
    // The rename fails (a folder is in the way): the temporary file is removed.
    fs::create_directories(root / "dir" / "inner");
    // A file cannot be renamed over a folder, so the temporary file is opened and only the last
    // step fails. That is why opened is true here while error is set.
    result = Common::FS::ReplaceFile(root / "dir", std::vector<u8>{9}, root / "tmp");
    EXPECT_TRUE(result.opened);
    EXPECT_NE(result.error, 0);
    EXPECT_FALSE(fs::exists(root / "tmp"));
    result = Common::FS::ReplaceFile(target, std::vector<u8>{4, 5},
                                     Common::FS::TemporaryNameFor(target));
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(FileBytes(target), (std::vector<u8>{4, 5}));
}

// A process killed while it saves leaves only whole records behind, and the next open accepts
// the folder.
TEST_F(CacheStorageTest, KilledWhileSavingLeavesOnlyWholeRecords) {
    // Only the calling thread survives a fork, so the child opens the store itself. Its loop has
    // no exit, which keeps it from ever running on into the parent's checks.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        store().Open();
        for (u32 round = 0;; ++round) {
            for (u32 i = 0; i < 16; ++i) {
                // Each record holds its own size repeated, so a torn one is recognisable.
                const u32 words = 1000 + (round * 16 + i) % 5000;
                // Sizes run from 1000 to 5999 words. In round 50, record 3 gets 1000 + 803 = 1803
                // words, each holding 1803.
                store().Save(BlobType::ShaderBinary, "r" + std::to_string(i),
                             std::vector<u32>(words, words));
            }
            // By now 51 rounds of 16 saves have been issued, so the kill lands while existing
            // records are being replaced.
            if (round == 50) {
                std::ofstream{root / "started"} << 1;
            }
        }
    }
    // Waits at most 3000 times 10 ms, about 30 seconds. The marker is asserted only after the
    // kill, so a timeout leaves no child running.
    for (int i = 0; i < 3000 && !fs::exists(root / "started"); ++i) {
        usleep(10000);
    }
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child, so it is certainly gone before the parent opens the same folder.
    waitpid(child, &status, 0);
    ASSERT_TRUE(fs::exists(root / "started"));

    store().Open();
    ASSERT_TRUE(store().IsOpened());
    for (const auto& entry : fs::directory_iterator{folder}) {
        EXPECT_EQ(entry.path().native().find(".tmp-"), std::string::npos);
    }
    for (u32 i = 0; i < 16; ++i) {
        std::vector<u32> words;
        store().Load(BlobType::ShaderBinary, "r" + std::to_string(i), words);
        // A record whose first write never finished is simply missing, which is allowed.
        if (words.empty()) {
            continue;
        }
        EXPECT_EQ(words.size(), words.front());
        EXPECT_EQ(std::count(words.begin(), words.end(), words.front()),
                  static_cast<long>(words.size()));
    }
}

} // namespace
