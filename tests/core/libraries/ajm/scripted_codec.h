// A codec for the job manager's tests: each frame takes kFrameInput bytes and gives kFrameSamples
// samples per channel (stereo, 16-bit), skipping and limiting as the gapless state says. A frame
// can be held until the test lets it go, to catch batches while they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <semaphore>
#include <vector>

#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_instance.h"

namespace Libraries::Ajm::Test {

// The codec's output follows from the first byte of each frame, so a test can predict it. The test
// owns the script: it sets the flags, the codec reads them while a frame runs and counts its calls
// in the same object, hence the atomics. Samples decides a frame's length for both the size query
// and the decoding.
struct CodecScript {
    std::atomic<int> frames{0};
    std::atomic<int> resets{0};
    std::atomic<int> initializes{0};
    std::atomic<bool> hold{false};
    std::counting_semaphore<1024> entered{0};
    std::counting_semaphore<1024> go{0};
    std::atomic<bool> fail_next{false};
};

class ScriptedCodec final : public AjmCodec {
public:
    static constexpr std::uint32_t kFrameInput = 8;
    static constexpr std::uint32_t kFrameSamples = 1024;
    static constexpr std::uint32_t kChannels = 2;

    // Only a reference is kept, so the script must outlive the codec.
    explicit ScriptedCodec(CodecScript& script) : script(script) {}

    void Initialize(const void*, std::uint32_t) override { ++script.initializes; }
    void Reset() override { ++script.resets; }
    void GetInfo(void* out_info) const override { std::memcpy(out_info, "INFO", 4); }
    AjmSidebandFormat GetFormat() const override {
        return {kChannels, GetChannelMask(kChannels), 48000, 0, 128000, 0};
    }
    std::uint32_t GetMinimumInputSize() const override { return kFrameInput; }
    std::uint32_t GetNextFrameSize(const AjmInstanceGapless& gapless) const override {
        // In bytes: a full frame is 1024 * 2 * 2 = 4096, and with 1000 samples left to skip it is
        // 24 * 2 * 2 = 96.
        return Samples(gapless) * kChannels * 2;
    }
    DecoderResult ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                              AjmInstanceGapless& gapless) override {
        // entered is released first, so a test that acquires it knows a frame is inside. Each held
        // frame needs one release of go; clearing hold does not free it.
        if (script.hold) {
            script.entered.release();
            script.go.acquire();
        }
        DecoderResult result;
        // The exchange makes one frame fail, not the later ones. Its input is consumed, but
        // gapless state and frame count stay.
        if (script.fail_next.exchange(false)) {
            input = input.subspan(kFrameInput);
            result.result = ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL;
            result.internal_result = -7;
            return result;
        }
        const std::uint8_t seed = input[0];
        input = input.subspan(kFrameInput);
        const std::uint32_t skip = std::min<std::uint32_t>(kFrameSamples, gapless.current.skip_samples);
        // Taken before skip_samples is lowered below, as Samples reads it.
        const std::uint32_t samples = Samples(gapless);
        gapless.current.skip_samples = static_cast<std::uint16_t>(gapless.current.skip_samples - skip);
        gapless.current.skipped_samples = static_cast<std::uint16_t>(gapless.current.skipped_samples + skip);
        if (gapless.init.total_samples != 0) {
            // Cannot wrap below zero, since Samples is capped at total_samples.
            gapless.current.total_samples -= samples;
        }
        std::vector<std::int16_t> pcm(samples * kChannels);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<std::int16_t>(seed * 1000 + static_cast<int>(i));
        }
        result.samples_written = output.Write<std::int16_t>(pcm) / kChannels;
        result.frames_decoded = 1;
        ++script.frames;
        return result;
    }

private:
    static std::uint32_t Samples(const AjmInstanceGapless& gapless) {
        std::uint32_t samples =
            kFrameSamples - std::min<std::uint32_t>(kFrameSamples, gapless.current.skip_samples);
        if (gapless.init.total_samples != 0) {
            samples = std::min(samples, gapless.current.total_samples);
        }
        return samples;
    }

    CodecScript& script;
};

} // namespace Libraries::Ajm::Test
