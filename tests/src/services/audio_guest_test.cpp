// Audio output through SDL's dummy and disk drivers: port codes, and the samples the disk driver writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "guest_fixture.h"

namespace {

Identities audio_identities() {
    Identities ids;
    // Adjacent literals join into one space-separated list, so the space after sceAudioOutClose is
    // needed to keep it apart from the next name.
    add_identities(ids, "libSceAudioOut",
                   "sceAudioOutInit sceAudioOutOpen sceAudioOutOutput sceAudioOutOutputs sceAudioOutClose "
                   "sceAudioOutSetVolume");
    return ids;
}

// C source placed in front of each guest program below. The explicit padding in Output puts the
// data pointer at offset 8, which makes an entry 16 bytes.
const char audio_imports[] = R"(
struct Output { int handle; u32 padding; const void* data; };
extern int sceAudioOutInit(void);
extern int sceAudioOutOpen(int user, int type, int index, u32 frames, u32 frequency, u32 parameter);
extern int sceAudioOutOutput(int handle, const void* data);
extern int sceAudioOutOutputs(const struct Output* list, u32 count);
extern int sceAudioOutClose(int handle);
extern int sceAudioOutSetVolume(int handle, u32 mask, const int* volumes);
extern u64 sceKernelGetProcessTime(void);
extern int sceKernelUsleep(u32 microseconds);
)";

// The frames the disk driver wrote that are not silent: the device fills with silent frames whenever
// nothing is queued, and every frame the guests here send is loud.
std::vector<float> loud_frames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> written(bytes.size() / sizeof(float));
    // Copied instead of cast, as a char buffer promises no float alignment. The division above
    // drops a trailing partial float.
    std::memcpy(written.data(), bytes.data(), written.size() * sizeof(float));
    std::vector<float> loud;
    // A frame is eight floats, one per device channel; the bound leaves out an incomplete last
    // frame.
    for (size_t frame = 0; frame + 8 <= written.size(); frame += 8) {
        bool silent = true;
        for (size_t c = 0; c < 8; ++c) {
            // One non-zero sample keeps the whole frame, so a quiet channel among loud ones does
            // not shift the others.
            silent = silent && written[frame + c] == 0.0f;
        }
        if (!silent) {
            loud.insert(loud.end(), written.begin() + static_cast<long>(frame), written.begin() + static_cast<long>(frame + 8));
        }
    }
    return loud;
}

} // namespace

// Opening's checks in their order, slot ranges per port type, handle checks, volumes and the list call.
TEST(AudioOut, PortCodes) {
    ScratchDir dir;
    // Handles carry the port type in bits 16 to 23 and the slot in the low byte: type 127 (0x7F)
    // in slot 0x17 is 0x207F0017. Type 0 gets slots 0 to 7 and type 127 gets 0x17 and 0x18, so a
    // ninth or third open finds no room, and 0x19 serves as a bad slot. Of the refused frame
    // counts, 384 is no multiple of 256 and 2304 is above the 2048 that check 8 opens. In check 11
    // mask 1 skips the bad 0x8001 of channel 1, while mask 3 reaches it.
    const GuestRun run = run_service_guest(dir, std::string(audio_imports) + R"(
int guest_main(void* p, void* e) {
    CHECK(0, sceAudioOutOpen(0, 0, 0, 256, 48000, 1) == (int)0x8026000F);
    CHECK(1, sceAudioOutInit() == 0 && sceAudioOutInit() == (int)0x8026000E);
    CHECK(2, sceAudioOutOpen(0, 0, 0, 384, 48000, 1) == (int)0x80260006 &&
             sceAudioOutOpen(0, 0, 0, 0, 48000, 1) == (int)0x80260006 &&
             sceAudioOutOpen(0, 0, 0, 2304, 48000, 1) == (int)0x80260006);
    CHECK(3, sceAudioOutOpen(0, 0, 0, 256, 44100, 1) == (int)0x80260008);
    CHECK(4, sceAudioOutOpen(0, 0, 0, 256, 48000, 8) == (int)0x80260007);
    CHECK(5, sceAudioOutOpen(0, 5, 0, 256, 48000, 1) == (int)0x8026000A &&
             sceAudioOutOpen(0, -1, 0, 256, 48000, 1) == (int)0x8026000A);
    int handles[8];
    int opened = 1;
    for (int i = 0; i < 8; ++i) {
        handles[i] = sceAudioOutOpen(0, 0, 0, 256, 48000, 0x101);
        if (handles[i] != (0x20000000 | i)) opened = 0;
    }
    CHECK(6, opened);
    CHECK(7, sceAudioOutOpen(0, 0, 0, 256, 48000, 1) == (int)0x80260005);
    int bgm = sceAudioOutOpen(0, 127, 0, 2048, 48000, 4);
    CHECK(8, bgm == 0x207F0017 && sceAudioOutOpen(0, 127, 0, 512, 48000, 7) == 0x207F0018 &&
             sceAudioOutOpen(0, 127, 0, 512, 48000, 7) == (int)0x80260005);
    CHECK(9, sceAudioOutClose(handles[3]) == 0 && sceAudioOutClose(handles[3]) == (int)0x80260001 &&
             sceAudioOutOpen(0, 0, 0, 256, 48000, 2) == 0x20000003);
    CHECK(10, sceAudioOutClose(0x20000019) == (int)0x80260001 && sceAudioOutClose(0x10000000) == (int)0x80260001 &&
              sceAudioOutOutput(0x21000000, 0) == (int)0x80260001);
    int volumes[8] = {0x4000, 0x8001, 0x8000, -1, 0, 0, 0, 0};
    CHECK(11, sceAudioOutSetVolume(handles[0], 3, 0) == (int)0x80260004 &&
              sceAudioOutSetVolume(0x20000019, 1, volumes) == (int)0x80260001 &&
              sceAudioOutSetVolume(handles[0], 1, volumes) == 0 &&
              sceAudioOutSetVolume(handles[0], 3, volumes) == (int)0x80260009);
    // The port is stereo: channels 2 and 3 of the mask (and the bad volume of channel 3) are not looked at.
    volumes[1] = 0;
    CHECK(12, sceAudioOutSetVolume(handles[0], 0xF, volumes) == 0);
    static short silence[2048 * 8];
    struct Output list[2] = {{handles[0], 0, silence}, {bgm, 0, silence}};
    CHECK(13, sceAudioOutOutputs(0, 1) == (int)0x80260004 && sceAudioOutOutputs(list, 0) == (int)0x80260004 &&
              sceAudioOutOutputs(list, 26) == (int)0x80260004 && sceAudioOutOutputs(list, 2) == 0);
    list[0].handle = 0x20000019;
    CHECK(14, sceAudioOutOutputs(list, 2) == (int)0x80260001);
    CHECK(15, sceAudioOutOutput(handles[0], (const void*)16) == (int)0x80260004 &&
              sceAudioOutOutput(handles[0], 0) == 0);
    kel_test_report(failures, 0);
    return 0;
}
)", audio_identities(), {"SDL_AUDIODRIVER=dummy"});
    EXPECT_GUEST_PASSED(run);
}

// An 8-channel 16-bit port with channel 0 at half volume: the disk driver's file holds the buffer with
// the side and back pairs traded, and successive outputs are paced a buffer's time apart.
TEST(AudioOut, SamplesReachTheDeviceInHostOrder) {
    ScratchDir dir;
    // Sample values are (c + 1) * 1000 + f, from 1000 to 8255, so they fit a short, are never zero
    // and tell the channels apart. Volume 0x4000 is half of 0x8000, and mask 1 applies it to
    // channel 0 alone.
    const GuestRun run = run_service_guest(dir, std::string(audio_imports) + R"(
int guest_main(void* p, void* e) {
    static short samples[256 * 8];
    for (int f = 0; f < 256; ++f)
        for (int c = 0; c < 8; ++c) samples[f * 8 + c] = (short)((c + 1) * 1000 + f);
    CHECK(0, sceAudioOutInit() == 0);
    int port = sceAudioOutOpen(0, 0, 0, 256, 48000, 2);
    CHECK(1, port == 0x20000000);
    int half = 0x4000;
    CHECK(2, sceAudioOutSetVolume(port, 1, &half) == 0);
    u64 start = sceKernelGetProcessTime();
    for (int i = 0; i < 11; ++i) CHECK(3, sceAudioOutOutput(port, samples) == 0);
    u64 elapsed = sceKernelGetProcessTime() - start;
    // Ten whole periods of 256 / 48000 s (5333 us) lie between the first slot and the last.
    CHECK(4, elapsed >= 53000);
    sceKernelUsleep(300000);  // the last buffers play out before the port closes
    CHECK(5, sceAudioOutClose(port) == 0);
    kel_test_report(failures, elapsed);
    return 0;
}
)", audio_identities(), {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + dir.file("out.raw")});
    EXPECT_GUEST_PASSED(run);
    const std::vector<float> loud = loud_frames(dir.file("out.raw"));
    // 256 frames of 8 channels in 11 buffers make 22528 floats. The loops index without a bounds
    // check, so a wrong size must stop the test here.
    ASSERT_EQ(loud.size(), 256u * 8 * 11) << "all eleven buffers are written, nothing else";
    const size_t first = 0;
    // Indexed by guest channel, giving the place in the device frame. Guest channel 4 lands at 6
    // and 5 at 7, while 6 and 7 move down to 4 and 5.
    constexpr int kHostChannel[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    for (int buffer = 0; buffer < 11; ++buffer) {
        for (int f = 0; f < 256; ++f) {
            for (int c = 0; c < 8; ++c) {
                const float expected = ((c + 1) * 1000 + f) / 32768.0f * (c == 0 ? 0.5f : 1.0f);
                // Buffer 1, frame 2, guest channel 4 is read at (256 + 2) * 8 + 6 = 2070 and
                // should hold 5002 / 32768.
                const size_t at = first + static_cast<size_t>(buffer * 256 + f) * 8 + kHostChannel[c];
                ASSERT_FLOAT_EQ(loud[at], expected) << "buffer " << buffer << " frame " << f << " channel " << c;
            }
        }
    }
}

// Eight channels already in host order stay where they are; a null buffer drops what is still queued.
TEST(AudioOut, StandardOrderAndDroppedQueue) {
    ScratchDir dir;
    // Parameter 6 opens eight channels already in host order, unlike the 2 of the test before. The
    // 200 ms sleep lets the first port's 256 frames, about 5 ms, play before the second port
    // queues anything, so the file starts with them unmixed. Both list entries name the second
    // port: the first queues 2048 frames and the null one drops them.
    const GuestRun run = run_service_guest(dir, std::string(audio_imports) + R"(
int guest_main(void* p, void* e) {
    static short samples[256 * 8];
    static short long_buffer[2048 * 8];
    for (int f = 0; f < 256; ++f)
        for (int c = 0; c < 8; ++c) samples[f * 8 + c] = (short)((c + 1) * 1000 + f);
    for (int i = 0; i < 2048 * 8; ++i) long_buffer[i] = 7777;
    CHECK(0, sceAudioOutInit() == 0);
    int first = sceAudioOutOpen(0, 0, 0, 256, 48000, 6);
    int second = sceAudioOutOpen(0, 0, 0, 2048, 48000, 6);
    CHECK(1, first == 0x20000000 && second == 0x20000001);
    CHECK(2, sceAudioOutOutput(first, samples) == 0);
    sceKernelUsleep(200000);
    struct Output list[2] = {{second, 0, long_buffer}, {second, 0, 0}};
    CHECK(3, sceAudioOutOutputs(list, 2) == 0);
    sceKernelUsleep(200000);
    CHECK(4, sceAudioOutClose(first) == 0 && sceAudioOutClose(second) == 0);
    kel_test_report(failures, 0);
    return 0;
}
)", audio_identities(), {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + dir.file("out.raw")});
    EXPECT_GUEST_PASSED(run);
    const std::vector<float> loud = loud_frames(dir.file("out.raw"));
    // Guards the reads below and also the subtraction after them, which is unsigned and would wrap
    // for a shorter file.
    ASSERT_GE(loud.size(), 256u * 8);
    for (int f = 0; f < 256; ++f) {
        for (int c = 0; c < 8; ++c) {
            ASSERT_FLOAT_EQ(loud[static_cast<size_t>(f * 8 + c)], ((c + 1) * 1000 + f) / 32768.0f) << f << " " << c;
        }
    }
    // The drop follows the queueing at once: the long buffer is not played out whole.
    EXPECT_LT(loud.size() - 256 * 8, 2048u * 8);
    // Part of the long buffer may reach the device before the drop, so any number of frames below
    // 2048 is accepted, none included, but what is there must be its constant 7777.
    for (size_t i = 256 * 8; i < loud.size(); ++i) {
        ASSERT_FLOAT_EQ(loud[i], 7777 / 32768.0f);
    }
}
