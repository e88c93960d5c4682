#pragma once
#include <cstdint>

namespace Platform {

// Host audio playback: queued 32-bit float streams at 48000 Hz, mixed onto the default playback device.

// Starts the audio subsystem; false with the reason in `error` (at least 256 bytes).
bool AudioInit(char* error, unsigned error_size);

// Opens a stream of `channels` (1, 2 or 8) interleaved float channels at 48000 Hz on the playing default
// device; 0 with the reason in `error` on failure.
std::uint32_t AudioOpen(int channels, char* error, unsigned error_size);

void AudioClose(std::uint32_t stream);

// Queues `count` interleaved floats; false when the stream is not open.
bool AudioQueue(std::uint32_t stream, const float* samples, std::uint32_t count);

// Drops everything queued on the stream.
void AudioClear(std::uint32_t stream);

// The host's monotonic clock in nanoseconds, and a sleep until a point of it.
std::uint64_t AudioClockNs();
void AudioSleepUntil(std::uint64_t deadline_ns);

} // namespace Platform
