// The native pass hooks on a synthetic game image: each site holds the game's prologue followed by
// a small body, so a patched function can be called and compared with its unpatched self.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gpu/native_passes.h"

extern "C" __attribute__((visibility("default"))) const char* settings_get(const char* key) {
    return std::strcmp(key, "native_passes") == 0 ? "1" : nullptr;
}

namespace {

namespace np = kel::native_passes;

// After DrawIndex's prologue (which keeps dcb in rbx): count + index_address + flags + dcb.
//   mov esi, esi; mov ecx, ecx; lea rax, [rdx + rsi]; add rax, rcx; add rax, rbx;
//   pop rbx; pop r12; pop r14; pop r15; pop rbp; ret
constexpr u8 DrawIndexBody[] = {0x89, 0xF6, 0x89, 0xC9, 0x48, 0x8D, 0x04, 0x32, 0x48, 0x01, 0xC8, 0x48,
                                0x01, 0xD8, 0x5B, 0x41, 0x5C, 0x41, 0x5E, 0x41, 0x5F, 0x5D, 0xC3};
// After a setter's prologue: dcb + a + e.
//   mov rax, rdi; add rax, rsi; add rax, r9;
//   pop rcx; pop rbx; pop r12; pop r13; pop r14; pop r15; pop rbp; ret
constexpr u8 SetterBody[] = {0x48, 0x89, 0xF8, 0x48, 0x01, 0xF0, 0x4C, 0x01, 0xC8, 0x59, 0x5B, 0x41,
                             0x5C, 0x41, 0x5D, 0x41, 0x5E, 0x41, 0x5F, 0x5D, 0xC3};

using DrawIndexFn = u64 (*)(void*, u32, u64, u32);
using SetterFn = u64 (*)(void*, u64, u64, u64, u64, u64);

// A mapped stand-in for the game's image, read+execute like loaded code. Its base sits 922 bytes
// into a page so that DrawIndex's 14 bytes straddle a page boundary.
class SyntheticImage {
public:
    static constexpr u64 BaseSkew = 922;

    explicit SyntheticImage(int broken_site = -1) {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size = (np::GenericScissorOffset + BaseSkew + 256 + page) & ~(page - 1);
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(map, MAP_FAILED);
        base = reinterpret_cast<u64>(map) + BaseSkew;
        Place(np::DrawIndexOffset, np::DrawIndexPrologue, DrawIndexBody, sizeof(DrawIndexBody));
        Place(np::ScreenScissorOffset, np::SetterPrologue, SetterBody, sizeof(SetterBody));
        Place(np::GenericScissorOffset, np::SetterPrologue, SetterBody, sizeof(SetterBody));
        if (broken_site >= 0) {
            Site(Offsets()[broken_site])[13] ^= 0x01;
        }
        EXPECT_EQ(mprotect(map, size, PROT_READ | PROT_EXEC), 0);
    }
    ~SyntheticImage() {
        munmap(map, size);
    }
    static std::vector<u64> Offsets() {
        return {np::DrawIndexOffset, np::ScreenScissorOffset, np::GenericScissorOffset};
    }
    u8* Site(u64 offset) const {
        return reinterpret_cast<u8*>(base + offset);
    }
    std::vector<u8> Bytes(u64 offset) const {
        return {Site(offset), Site(offset) + np::PrologueSize};
    }
    u64 DrawIndex(u32 count, u64 address, u32 flags) const {
        return reinterpret_cast<DrawIndexFn>(Site(np::DrawIndexOffset))(
            reinterpret_cast<void*>(0x1000), count, address, flags);
    }
    u64 Setter(u64 offset) const {
        return reinterpret_cast<SetterFn>(Site(offset))(reinterpret_cast<void*>(0x2000), 7, 0, 0, 0,
                                                        0x30000);
    }

    u64 base{};
    size_t page{};

private:
    void Place(u64 offset, const std::array<u8, np::PrologueSize>& prologue, const u8* body,
               size_t body_size) {
        std::memcpy(Site(offset), prologue.data(), prologue.size());
        std::memcpy(Site(offset) + prologue.size(), body, body_size);
    }
    void* map{};
    size_t size{};
};

// The protection of the mapping that holds an address, as /proc/self/maps gives it ("r-xp").
std::string Protection(u64 address) {
    std::ifstream maps{"/proc/self/maps"};
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields{line};
        std::string range, perms;
        fields >> range >> perms;
        const size_t dash = range.find('-');
        const u64 lo = std::stoull(range.substr(0, dash), nullptr, 16);
        const u64 hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= lo && address < hi) {
            return perms;
        }
    }
    return "unmapped";
}


TEST(NativePasses, SettingIsOnOnlyForAValueStartingWithOne) {
    EXPECT_TRUE(np::SettingOn("1"));
    EXPECT_TRUE(np::SettingOn("1x"));
    EXPECT_FALSE(np::SettingOn("0"));
    EXPECT_FALSE(np::SettingOn(""));
    EXPECT_FALSE(np::SettingOn(nullptr));
    EXPECT_TRUE(np::Enabled()); // this program's settings_get answers "1"
}

// With the setting on, every entry the command processor, the submission path and the texture
// cache call still gives its fixed answer: nothing is recorded natively, so nothing is waited for.
TEST(NativePasses, EntryPointsGiveTheirFixedAnswersWithTheSettingOn) {
    ASSERT_TRUE(np::Enabled());
    EXPECT_FALSE(np::SubmitMode());
    const u32 words[8] = {0xC0032D00, 1, 2, 3, 0xC0022700, 4, 5, 6};
    for (const u32* packet : {&words[0], &words[4], static_cast<const u32*>(nullptr)}) {
        EXPECT_EQ(np::Claim(packet), nullptr);
        np::WaitRecordedAt(packet);
    }
    EXPECT_EQ(np::RecordingTicket(), 0u);
    for (const u64 ticket : {u64{0}, u64{1}, ~u64{0}}) {
        np::WaitRecordingBefore(ticket);
    }
    const u32* dcbs[1] = {words};
    const u32 sizes[1] = {sizeof(words)};
    np::BeforeSubmit(1, dcbs, sizes);
    np::PublishSpanStart(words, words);
    np::WaitRecorded(words);
    EXPECT_EQ(np::next_job_boundary, ~uintptr_t{0});
    // A thread of its own starts with no job boundary too.
    uintptr_t other = 0;
    std::thread([&] { other = np::next_job_boundary; }).join();
    EXPECT_EQ(other, ~uintptr_t{0});
}

TEST(NativePasses, AllSitesArePatchedAndStillComputeTheSameResults) {
    SyntheticImage image;
    ASSERT_EQ((image.base + np::DrawIndexOffset) / image.page,
              (image.base + np::DrawIndexOffset + np::PrologueSize - 1) / image.page - 1)
        << "the fixture must put DrawIndex across a page boundary";
    const u64 draw_before = image.DrawIndex(0xFFFFFFFF, 0x123456789, 3);
    const u64 screen_before = image.Setter(np::ScreenScissorOffset);
    const u64 generic_before = image.Setter(np::GenericScissorOffset);
    EXPECT_EQ(draw_before, 0xFFFFFFFFull + 0x123456789 + 3 + 0x1000);

    testing::internal::CaptureStderr();
    EXPECT_EQ(np::Install(image.base), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NATIVE_PASSES installed at eboot+0x623c60\n"
              "NATIVE_PASSES scissor setters screen=1 generic=1\n");

    for (const u64 offset : SyntheticImage::Offsets()) {
        SCOPED_TRACE(offset);
        const std::vector<u8> bytes = image.Bytes(offset);
        EXPECT_EQ(bytes[0], 0x48);
        EXPECT_EQ(bytes[1], 0xB8);
        EXPECT_EQ(std::vector<u8>(bytes.begin() + 10, bytes.end()),
                  (std::vector<u8>{0xFF, 0xE0, 0x90, 0x90}));
        // Both pages of a straddling site are back to read+execute.
        EXPECT_EQ(Protection(image.base + offset), "r-xp");
        EXPECT_EQ(Protection(image.base + offset + np::PrologueSize - 1), "r-xp");
    }
    for (void* trampoline : {np::original, np::screen_scissor_original, np::generic_scissor_original}) {
        ASSERT_NE(trampoline, nullptr);
        const auto* t = static_cast<const u8*>(trampoline);
        EXPECT_EQ(Protection(reinterpret_cast<u64>(t)), "r-xp");
        EXPECT_EQ(t[np::PrologueSize], 0xFF);
        EXPECT_EQ(t[np::PrologueSize + 1], 0x25);
    }
    u64 resume{};
    std::memcpy(&resume, static_cast<const u8*>(np::original) + 20, sizeof(resume));
    EXPECT_EQ(resume, image.base + np::DrawIndexOffset + np::PrologueSize);

    EXPECT_EQ(image.DrawIndex(0xFFFFFFFF, 0x123456789, 3), draw_before);
    EXPECT_EQ(image.Setter(np::ScreenScissorOffset), screen_before);
    EXPECT_EQ(image.Setter(np::GenericScissorOffset), generic_before);
}

TEST(NativePasses, ASiteWithOtherBytesIsLeftAlone) {
    struct Case {
        int broken;
        int result;
        const char* output;
    };
    const Case cases[] = {
        {0, -1,
         "NATIVE_PASSES refused at eboot+0x623c60\n"
         "NATIVE_PASSES scissor setters screen=1 generic=1\n"},
        {2, 1,
         "NATIVE_PASSES installed at eboot+0x623c60\n"
         "NATIVE_PASSES scissor setters screen=1 generic=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broken);
        SyntheticImage image{c.broken};
        const u64 offset = SyntheticImage::Offsets()[c.broken];
        const std::vector<u8> before = image.Bytes(offset);
        testing::internal::CaptureStderr();
        EXPECT_EQ(np::PatchSites(image.base), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.output);
        EXPECT_EQ(image.Bytes(offset), before);
    }
}

TEST(NativePasses, AnImageThatDoesNotReachTheSitesIsRefused) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* small = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(small, MAP_FAILED);
    // Whatever lies past this one page, it is not a mapping of ours holding the prologues.
    testing::internal::CaptureStderr();
    EXPECT_EQ(np::PatchSites(reinterpret_cast<u64>(small)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NATIVE_PASSES refused at eboot+0x623c60\n"
              "NATIVE_PASSES scissor setters screen=0 generic=0\n");
    munmap(small, page);
}

} // namespace
