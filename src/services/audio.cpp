// Audio output: each port the game opens is one queued float stream to the default playback device;
// each output call converts one buffer and paces its caller to the buffer's time slot.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host_lock.h"
#include "platform/audio_output.h"
#include "service_resolvers.h"
#include "services/guest_pointer.h"
#include "services/identity.h"

namespace audio_service {
namespace {

constexpr const char* kLibAudioOut = "#libSceAudioOut#1#libSceAudioOut#257";

// The codes have the top bit set, so as signed results they are negative and cannot be mistaken
// for 0 or a handle.
constexpr std::int32_t kInvalidPort = static_cast<std::int32_t>(0x80260001);
constexpr std::int32_t kOpenFailed = static_cast<std::int32_t>(0x80260003);
constexpr std::int32_t kInvalidPointer = static_cast<std::int32_t>(0x80260004);
constexpr std::int32_t kPortFull = static_cast<std::int32_t>(0x80260005);
constexpr std::int32_t kInvalidFrames = static_cast<std::int32_t>(0x80260006);
constexpr std::int32_t kInvalidFormat = static_cast<std::int32_t>(0x80260007);
constexpr std::int32_t kInvalidFrequency = static_cast<std::int32_t>(0x80260008);
constexpr std::int32_t kInvalidVolume = static_cast<std::int32_t>(0x80260009);
constexpr std::int32_t kInvalidPortType = static_cast<std::int32_t>(0x8026000A);
constexpr std::int32_t kAlreadyInitialized = static_cast<std::int32_t>(0x8026000E);
constexpr std::int32_t kNotInitialized = static_cast<std::int32_t>(0x8026000F);

// One more than the highest slot in kTypeSlots (24); both must change together.
constexpr int kPortCount = 25;
// Also bounds the conversion buffer in output_one, which holds 2048 * 8 = 16384 samples.
constexpr std::uint32_t kMaxFrames = 2048;
constexpr std::uint32_t kRate = 48000;
// Full volume: output_one divides by 32768, so 0x8000 gives a gain of 1.0 and 0x4000 gives 0.5.
constexpr std::int32_t kUnity = 0x8000;

// A slot in its zeroed state is free. Fields are read and written under `lock`.
struct Port {
    int active;
    int channels;
    int frames;
    int floating;
    int standard;
    std::int32_t volume[8];
    std::uint32_t stream;
    // Clock time in nanoseconds at which the next buffer's slot begins; 0 until the first output
    // call.
    std::uint64_t next;
};

// Read straight from the game's memory, so the layout is fixed: 4 + 4 + 8 = 16 bytes.
struct Output {
    std::int32_t handle;
    std::uint32_t padding;
    const void* data;
};
static_assert(sizeof(Output) == 16);

// The slots each port type may use.
struct TypeSlots {
    std::int32_t type;
    int first;
    // Inclusive: type 2 owns slots 9, 10, 11 and 12.
    int last;
};
// The ranges do not overlap, so a slot belongs to one type and a full type cannot take another's
// slots.
constexpr TypeSlots kTypeSlots[] = {
    {0, 0, 7}, {1, 8, 8}, {2, 9, 12}, {3, 13, 16}, {4, 17, 20}, {126, 21, 22}, {127, 23, 24},
};

// Sample formats by the low three bits of the open parameter.
struct Format {
    int channels;
    int floating;
    int standard;
};
// Parameter 2 is 8-channel 16-bit data whose pairs get swapped; parameter 7 is 8-channel float
// data already in host order.
constexpr Format kFormats[8] = {
    {1, 0, 0}, {2, 0, 0}, {8, 0, 0}, {1, 1, 0}, {2, 1, 0}, {8, 1, 0}, {8, 0, 1}, {8, 1, 1},
};

// Host channel of each source channel of 8-channel data not already in the host's order: the side and
// back pairs trade places.
constexpr int kSwappedOrder[8] = {0, 1, 2, 3, 6, 7, 4, 5};

Port ports[kPortCount];
int initialized = 0;
HostLock lock;

// The port of a valid handle (under the lock), else null.
Port* port_of(std::int32_t handle) {
    // The low byte is the slot and bits 24 to 29 must hold 0x20, as open_audio builds it. The slot
    // is compared with kPortCount before it indexes `ports`.
    const std::uint32_t bits = static_cast<std::uint32_t>(handle);
    const std::uint32_t slot = bits & 0xFF;
    if (((bits >> 24) & 0x3F) != 0x20 || slot >= kPortCount || !ports[slot].active) {
        return nullptr;
    }
    return &ports[slot];
}

// A failed start leaves `initialized` at 0, so the game may call again; after a success, further
// calls get kAlreadyInitialized.
std::int32_t init() {
    if (initialized) {
        return kAlreadyInitialized;
    }
    char error[256];
    if (!Platform::AudioInit(error, sizeof(error))) {
        std::fprintf(stderr, "Audio init: %s\n", error);
        return kNotInitialized;
    }
    initialized = 1;
    return 0;
}

std::int32_t open_audio(std::int32_t, std::int32_t type, std::int32_t, std::uint32_t frames, std::uint32_t frequency,
                        std::uint32_t parameter) {
    if (!initialized) {
        return kNotInitialized;
    }
    // Accepts the multiples of 256 up to 2048; 300 and 2304 are both refused.
    if (frames == 0 || frames > kMaxFrames || frames % 256 != 0) {
        return kInvalidFrames;
    }
    if (frequency != kRate) {
        return kInvalidFrequency;
    }
    // Only the low byte is judged, and past this check it equals `parameter & 7`, the index into
    // kFormats.
    if ((parameter & 0xFF) > 7) {
        return kInvalidFormat;
    }
    const TypeSlots* range = nullptr;
    for (const TypeSlots& entry : kTypeSlots) {
        if (entry.type == type) {
            range = &entry;
        }
    }
    if (range == nullptr) {
        return kInvalidPortType;
    }
    const Format& format = kFormats[parameter & 7];
    host_lock(&lock);
    int slot = -1;
    // Takes the lowest free slot of the type's range; the lock is held until the slot is marked
    // active, so two threads cannot pick the same one.
    for (int i = range->first; i <= range->last && slot < 0; ++i) {
        if (!ports[i].active) {
            slot = i;
        }
    }
    if (slot < 0) {
        host_unlock(&lock);
        return kPortFull;
    }
    Port& port = ports[slot];
    // Clears what an earlier user left, above all `next`, so the new port starts its own schedule.
    port = Port{};
    port.channels = format.channels;
    port.floating = format.floating;
    port.standard = format.standard;
    port.frames = static_cast<int>(frames);
    for (std::int32_t& volume : port.volume) {
        volume = kUnity;
    }
    char error[256];
    port.stream = Platform::AudioOpen(port.channels, error, sizeof(error));
    if (port.stream == 0) {
        host_unlock(&lock);
        std::fprintf(stderr, "Audio open: %s\n", error);
        return kOpenFailed;
    }
    // Set only once the stream exists, so a failed open leaves the slot free.
    port.active = 1;
    host_unlock(&lock);
    std::printf("Audio opened: %d channels, %u frames, 48000 Hz\n", format.channels, frames);
    std::fflush(stdout);
    // Type 3 in slot 13 gives 0x2003000D; port_of finds the slot again from the low byte.
    return static_cast<std::int32_t>(0x20000000u | (static_cast<std::uint32_t>(type) << 16) |
                                     static_cast<std::uint32_t>(slot));
}

// Converts and queues one buffer (null data drops what is queued) and, when pacing, sleeps until the
// buffer's slot has begun.
std::int32_t output_one(std::int32_t handle, const void* data, bool pace) {
    host_lock(&lock);
    Port* port = port_of(handle);
    if (port == nullptr) {
        host_unlock(&lock);
        return kInvalidPort;
    }
    // Length of one buffer in nanoseconds: 256 frames give 256 * 1000000000 / 48000 = 5333333.
    // Multiplying first keeps the precision, and the product fits easily in 64 bits.
    const std::uint64_t period = static_cast<std::uint64_t>(port->frames) * 1000000000ull / kRate;
    const std::uint64_t now = Platform::AudioClockNs();
    // After a stall of more than eight periods the schedule restarts at the present.
    const std::uint64_t start = port->next != 0 && port->next + 8 * period >= now ? port->next : now;
    // Slots follow each other by exact periods and not by call times, so small delays do not add
    // up. With 256 frames, a first call at time T starts at T and returns without sleeping; the
    // second starts at T + 5333333 and sleeps until then.
    port->next = start + period;
    std::int32_t result = 0;
    // Null data still uses up a time slot, so the caller is paced as if it had played a buffer.
    if (data == nullptr) {
        Platform::AudioClear(port->stream);
    } else {
        const int channels = port->channels;
        const std::uint64_t count = static_cast<std::uint64_t>(port->frames) * static_cast<std::uint64_t>(channels);
        // `count` is in samples over all channels: 1024 stereo frames are 2048 samples, checked at
        // the size of the port's sample type.
        const bool readable = port->floating ? guest_readable(static_cast<const float*>(data), count)
                                             : guest_readable(static_cast<const std::int16_t*>(data), count);
        if (!readable) {
            result = kInvalidPointer;
        } else {
            float out[kMaxFrames * 8];
            const bool swapped = channels == 8 && !port->standard;
            float gain[8];
            for (int c = 0; c < channels; ++c) {
                gain[c] = static_cast<float>(port->volume[c]) / 32768.0f;
            }
            const float* floats = static_cast<const float*>(data);
            const std::int16_t* shorts = static_cast<const std::int16_t*>(data);
            for (std::uint64_t i = 0; i < count; ++i) {
                // Samples are interleaved, so the remainder is the channel. In swapped 8-channel
                // data, sample 12 is channel 4 of the frame starting at 8 and goes to out[8 + 6] =
                // out[14].
                const int c = static_cast<int>(i % static_cast<std::uint64_t>(channels));
                // 16-bit samples are scaled to the float range: -32768 becomes -1.0 and 16384
                // becomes 0.5.
                const float sample = port->floating ? floats[i] : static_cast<float>(shorts[i]) / 32768.0f;
                const std::uint64_t frame_base = i - static_cast<std::uint64_t>(c);
                out[frame_base + static_cast<std::uint64_t>(swapped ? kSwappedOrder[c] : c)] = gain[c] * sample;
            }
            if (!Platform::AudioQueue(port->stream, out, static_cast<std::uint32_t>(count))) {
                result = kInvalidPointer;
            }
        }
    }
    // Released before the sleep, otherwise one paced port would hold up calls on the others.
    host_unlock(&lock);
    if (pace && result == 0 && start > Platform::AudioClockNs()) {
        Platform::AudioSleepUntil(start);
    }
    return result;
}

std::int32_t output_audio(std::int32_t handle, const void* data) {
    return output_one(handle, data, true);
}

// Only the last entry paces, so the whole list is queued without a wait in between and the caller
// sleeps at most once. The first failure ends the loop; entries before it stay queued.
std::int32_t outputs_audio(const Output* list, std::uint32_t count) {
    if (list == nullptr || count < 1 || count > kPortCount || !guest_readable(list, count)) {
        return kInvalidPointer;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int32_t result = output_one(list[i].handle, list[i].data, i + 1 == count);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

std::int32_t close_audio(std::int32_t handle) {
    host_lock(&lock);
    Port* port = port_of(handle);
    if (port == nullptr) {
        host_unlock(&lock);
        return kInvalidPort;
    }
    // Closed under the lock, so no output call can be using the stream; zeroing the port then
    // frees the slot.
    Platform::AudioClose(port->stream);
    *port = Port{};
    host_unlock(&lock);
    return 0;
}

// Bit c of the mask selects channel c, and `volumes` is indexed by channel, not packed: mask 4
// reads volumes[2]. Bits beyond the port's channels are ignored.
std::int32_t volume_audio(std::int32_t handle, std::uint32_t mask, const std::int32_t* volumes) {
    if (volumes == nullptr) {
        return kInvalidPointer;
    }
    host_lock(&lock);
    Port* port = port_of(handle);
    if (port == nullptr) {
        host_unlock(&lock);
        return kInvalidPort;
    }
    std::int32_t result = 0;
    // Stops at the first error, and channels set before it keep their new volume.
    for (int c = 0; c < port->channels && result == 0; ++c) {
        if ((mask & (1u << c)) == 0) {
            continue;
        }
        if (!guest_readable(volumes + c)) {
            result = kInvalidPointer;
        } else if (static_cast<std::uint32_t>(volumes[c]) > static_cast<std::uint32_t>(kUnity)) {
            // The unsigned comparison also catches negative volumes, since -1 becomes 0xFFFFFFFF.
            result = kInvalidVolume;
        } else {
            port->volume[c] = volumes[c];
        }
    }
    host_unlock(&lock);
    return result;
}

} // namespace
} // namespace audio_service

std::uint64_t audio_resolve(const char* identity) {
    using namespace audio_service;
    // Built once, on the first call; names outside this table or library are left to the helper's
    // answer.
    static const Served served[] = {
        SERVED_FUNCTION("sceAudioOutInit", init),
        SERVED_FUNCTION("sceAudioOutOpen", open_audio),
        SERVED_FUNCTION("sceAudioOutOutput", output_audio),
        SERVED_FUNCTION("sceAudioOutOutputs", outputs_audio),
        SERVED_FUNCTION("sceAudioOutClose", close_audio),
        SERVED_FUNCTION("sceAudioOutSetVolume", volume_audio),
    };
    return served_in_library(identity, kLibAudioOut, served);
}
