// Speculative translation: shaders the pre-walker saw before the command processor reached their
// draw are translated on background workers, so that the draw's lookup finds the IR ready.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Vulkan {

struct Program;

// Process-wide statistics of speculative translation, only ever incremented. The translator
// keeps the first three; the consumer the others.
struct SpecStats {
    std::atomic<u64> requested{};
    std::atomic<u64> translated{};
    std::atomic<u64> evicted{};
    std::atomic<u64> adopted{};
    std::atomic<u64> waited{};
    std::atomic<u64> cancelled{};
    std::atomic<u64> missed{};
    std::atomic<u64> calls{};
};
SpecStats& GetSpecStats();

// Counts one consultation of the translator and prints the statistics line on every 64th.
void NoteSpec();

// The key of one translation: the shader hash combined with the hash of the runtime info it is
// translated for.
u64 SpecKey(u64 shader_hash, const Shader::RuntimeInfo& runtime_info);

struct SpecTranslation {
    enum class State : u32 { Queued = 0, Running = 1, Done = 2, Failed = 3, Taken = 4 };

    SpecTranslation(u64 key, Shader::HwStage hw, Shader::SwStage sw,
                    const Shader::ShaderParams& params, const Shader::RuntimeInfo& runtime_info);
    ~SpecTranslation();

    bool TryClaim(State from, State to) {
        u32 expected = static_cast<u32>(from);
        return state.compare_exchange_strong(expected, static_cast<u32>(to));
    }
    State GetState() const {
        return static_cast<State>(state.load());
    }

    const u64 key;
    const std::span<const u32> code;
    // Owned here until a consumer adopts it; its Info views `replay_user_data`, not the registers.
    std::unique_ptr<Program> program;
    const Shader::RuntimeInfo initial_runtime_info;
    Shader::RuntimeInfo runtime_info;
    // The IR's blocks and instructions live here, so translations share no pools.
    Shader::Pools pools;
    std::optional<Shader::IR::Program> ir;
    std::atomic<u32> state{static_cast<u32>(State::Queued)};
    const u64 created_ns;
};

class SpecTranslator {
public:
    static constexpr size_t MaxEntries = 256;

    SpecTranslator(const Shader::Profile& profile, u32 num_workers);
    ~SpecTranslator();
    SpecTranslator(const SpecTranslator&) = delete;
    SpecTranslator& operator=(const SpecTranslator&) = delete;

    bool Contains(u64 key);
    // Inserts and queues; a key already present keeps the earlier translation.
    void Request(std::shared_ptr<SpecTranslation> translation);
    // Removes the key's translation from the table; the queue keeps its reference.
    std::shared_ptr<SpecTranslation> Take(u64 key);
    // False when this cancelled a queued translation; otherwise true once it no longer runs.
    bool WaitDone(SpecTranslation& translation);
    // The worker body; public so that a caller can drive a translator built without workers.
    void Run(std::stop_token stop, u32 index);

private:
    // Drops the oldest entry that is not running; called with `mutex` held.
    void Evict();

    const Shader::Profile& profile;
    std::mutex mutex;
    std::condition_variable_any work_cv;
    std::condition_variable done_cv;
    std::deque<std::shared_ptr<SpecTranslation>> queue;
    std::unordered_map<u64, std::shared_ptr<SpecTranslation>> entries;
    // Kept last: the workers start once everything above is built and stop first.
    std::vector<std::jthread> workers;
};

} // namespace Vulkan
