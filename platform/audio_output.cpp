#include "platform/audio_output.h"

#include <SDL2/SDL.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Platform {

namespace {

// SDL2 has no streams bound to a device, and several of its drivers (the dummy and disk ones among them)
// open only one device at a time; so every stream is mixed into one shared 8-channel float device,
// opened with the first stream and closed with the last. The device runs a callback rather than SDL's
// own queue: SDL's queued-audio thread gets a 64 KiB stack, too small for this program's static
// thread-local storage.
constexpr int kDeviceChannels = 8;

struct Stream {
    int channels = 0;
    std::vector<float> queue;
    std::size_t read = 0;
};

// Guarded by SDL's device lock once the device runs.
SDL_AudioDeviceID device = 0;
std::map<std::uint32_t, std::unique_ptr<Stream>> streams;
std::uint32_t next_stream = 1;
std::mutex open_lock;  // over `device`, taken before SDL's device lock

void copy_error(char* error, unsigned error_size) {
    std::snprintf(error, error_size, "%s", SDL_GetError());
}

// Host channels a stream channel is heard on: mono on both front channels, stereo on the front pair,
// eight channels on their own.
void mix(Stream& stream, float* out, std::size_t frames) {
    const std::size_t channels = static_cast<std::size_t>(stream.channels);
    const std::size_t available = (stream.queue.size() - stream.read) / channels;
    const std::size_t taken = frames < available ? frames : available;
    const float* in = stream.queue.data() + stream.read;
    for (std::size_t f = 0; f < taken; ++f) {
        float* frame = out + f * kDeviceChannels;
        if (channels == 1) {
            frame[0] += in[f];
            frame[1] += in[f];
        } else {
            for (std::size_t c = 0; c < channels; ++c) {
                frame[c] += in[f * channels + c];
            }
        }
    }
    stream.read += taken * channels;
    if (stream.read == stream.queue.size()) {
        stream.queue.clear();
        stream.read = 0;
    }
}

void SDLCALL drain(void*, Uint8* bytes, int length) {
    std::memset(bytes, 0, static_cast<std::size_t>(length));
    const std::size_t frames = static_cast<std::size_t>(length) / (sizeof(float) * kDeviceChannels);
    for (auto& entry : streams) {
        mix(*entry.second, reinterpret_cast<float*>(bytes), frames);
    }
}

Stream* find(std::uint32_t id) {
    const auto found = streams.find(id);
    return found == streams.end() ? nullptr : found->second.get();
}

} // namespace

bool AudioInit(char* error, unsigned error_size) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        copy_error(error, error_size);
        return false;
    }
    return true;
}

std::uint32_t AudioOpen(int channels, char* error, unsigned error_size) {
    std::lock_guard<std::mutex> guard(open_lock);
    if (device == 0) {
        SDL_AudioSpec wanted{};
        wanted.freq = 48000;
        wanted.format = AUDIO_F32LSB;
        wanted.channels = kDeviceChannels;
        wanted.samples = 1024;
        wanted.callback = drain;
        // No allowed changes: SDL converts to whatever the hardware takes.
        device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
        if (device == 0) {
            copy_error(error, error_size);
            return 0;
        }
        SDL_PauseAudioDevice(device, 0);
    }
    auto stream = std::make_unique<Stream>();
    stream->channels = channels;
    const std::uint32_t id = next_stream++;
    SDL_LockAudioDevice(device);
    streams[id] = std::move(stream);
    SDL_UnlockAudioDevice(device);
    return id;
}

void AudioClose(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(open_lock);
    if (device == 0) {
        return;
    }
    SDL_LockAudioDevice(device);
    streams.erase(id);
    const bool last = streams.empty();
    SDL_UnlockAudioDevice(device);
    if (last) {
        SDL_CloseAudioDevice(device);
        device = 0;
    }
}

bool AudioQueue(std::uint32_t id, const float* samples, std::uint32_t count) {
    std::lock_guard<std::mutex> guard(open_lock);
    if (device == 0) {
        return false;
    }
    SDL_LockAudioDevice(device);
    Stream* stream = find(id);
    if (stream != nullptr) {
        stream->queue.insert(stream->queue.end(), samples, samples + count);
    }
    SDL_UnlockAudioDevice(device);
    return stream != nullptr;
}

void AudioClear(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(open_lock);
    if (device == 0) {
        return;
    }
    SDL_LockAudioDevice(device);
    if (Stream* stream = find(id)) {
        stream->queue.clear();
        stream->read = 0;
    }
    SDL_UnlockAudioDevice(device);
}

std::uint64_t AudioClockNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

void AudioSleepUntil(std::uint64_t deadline_ns) {
    timespec until{static_cast<time_t>(deadline_ns / 1000000000ull), static_cast<long>(deadline_ns % 1000000000ull)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

} // namespace Platform
