/*
 * Translates shaders on background threads before a draw asks for them, and hands the results over
 * by key. A request enters both a keyed table and a FIFO queue; a worker pops it, claims it, runs
 * the recompiler into the translation's own pools and publishes Done or Failed. A consumer removes
 * it with `Take`, then calls `WaitDone` before touching its IR. The mutex guards the table and
 * queue, while atomic state claims decide whether a worker or a consumer gets a queued
 * translation.
 */
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include <xxhash.h>

#include "common/perf.h"
#include "common/thread.h"
#include "gpu/overrides/recompiler.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_translate_ahead.h"

namespace Vulkan {

SpecStats& GetSpecStats() {
    static SpecStats stats;
    return stats;
}

void NoteSpec() {
    SpecStats& s = GetSpecStats();
    // `fetch_add` returns the count before this call, so the 64th call sees 63 and prints, and the
    // 128th sees 127.
    if (s.calls.fetch_add(1) % 64 != 63) {
        return;
    }
    std::fprintf(stderr,
                 "SPEC_TRANSLATE requested=%llu translated=%llu adopted=%llu waited=%llu "
                 "cancelled=%llu missed=%llu evicted=%llu verified=%llu mismatches=%llu\n",
                 static_cast<unsigned long long>(s.requested.load()),
                 static_cast<unsigned long long>(s.translated.load()),
                 static_cast<unsigned long long>(s.adopted.load()),
                 static_cast<unsigned long long>(s.waited.load()),
                 static_cast<unsigned long long>(s.cancelled.load()),
                 static_cast<unsigned long long>(s.missed.load()),
                 static_cast<unsigned long long>(s.evicted.load()), 0ULL, 0ULL);
}

// Hashes the raw bytes of the runtime info, so any padding or pointer member counts as stored, not
// by meaning.
u64 SpecKey(u64 shader_hash, const Shader::RuntimeInfo& runtime_info) {
    return HashCombine(shader_hash, XXH3_64bits(&runtime_info, sizeof(runtime_info)));
}

// `code` is only a view, so the shader words must stay readable until the translation ends.
SpecTranslation::SpecTranslation(u64 key_, Shader::HwStage hw, Shader::SwStage sw,
                                 const Shader::ShaderParams& params,
                                 const Shader::RuntimeInfo& runtime_info_)
    : key{key_}, code{params.code}, program{std::make_unique<Program>(hw, sw, params)},
      initial_runtime_info{runtime_info_}, runtime_info{runtime_info_},
      created_ns{Common::Perf::NowNs()} {
    // The translation must not read the registers, which move on while it runs.
    std::copy_n(params.user_data.begin(),
                std::min(params.user_data.size(), program->replay_user_data.size()),
                program->replay_user_data.begin());
    // The view points into the heap-allocated program, so it stays valid when ownership of the
    // program moves.
    program->info.user_data = program->replay_user_data;
}

SpecTranslation::~SpecTranslation() {
    // The IR's blocks live in `pools`, which go after it anyway; the IR goes first explicitly.
    ir.reset();
}

SpecTranslator::SpecTranslator(const Shader::Profile& profile_, u32 num_workers)
    : profile{profile_} {
    workers.reserve(num_workers);
    for (u32 i = 0; i < num_workers; ++i) {
        workers.emplace_back([this, i](std::stop_token stop) { Run(stop, i); });
    }
}

SpecTranslator::~SpecTranslator() {
    // Stopping all workers before joining any lets them wind down in parallel.
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    {
        const std::scoped_lock lock{mutex};
        work_cv.notify_all();
    }
    // A translation in progress runs to its end.
    workers.clear();
}

bool SpecTranslator::Contains(u64 key) {
    const std::scoped_lock lock{mutex};
    return entries.contains(key);
}

void SpecTranslator::Request(std::shared_ptr<SpecTranslation> translation) {
    {
        const std::scoped_lock lock{mutex};
        if (entries.contains(translation->key)) {
            return;
        }
        // The table and the queue each hold a reference, so leaving one does not free the
        // translation for the other.
        entries.emplace(translation->key, translation);
        // The new entry is already a candidate here. If evicted, it is still queued below, but its
        // Taken state makes the worker skip it.
        if (entries.size() > MaxEntries) {
            Evict();
        }
        queue.push_back(std::move(translation));
    }
    GetSpecStats().requested.fetch_add(1);
    work_cv.notify_one();
}

void SpecTranslator::Evict() {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second->GetState() == SpecTranslation::State::Running) {
            continue;
        }
        if (oldest == entries.end() || it->second->created_ns < oldest->second->created_ns) {
            oldest = it;
        }
    }
    if (oldest == entries.end()) {
        return;
    }
    // Claims happen outside the mutex, so a worker may have started this one since the check
    // above. The claim then fails, and the worker finishes on its own reference.
    oldest->second->TryClaim(SpecTranslation::State::Queued, SpecTranslation::State::Taken);
    entries.erase(oldest);
    GetSpecStats().evicted.fetch_add(1);
}

// Hands over the translation in whatever state it is, or null for an unknown key. Once removed,
// the same key can be requested again.
std::shared_ptr<SpecTranslation> SpecTranslator::Take(u64 key) {
    const std::scoped_lock lock{mutex};
    const auto it = entries.find(key);
    if (it == entries.end()) {
        return nullptr;
    }
    std::shared_ptr<SpecTranslation> taken = std::move(it->second);
    entries.erase(it);
    return taken;
}

bool SpecTranslator::WaitDone(SpecTranslation& translation) {
    // Winning this claim means no worker will start the translation, so there is nothing to wait
    // for.
    if (translation.TryClaim(SpecTranslation::State::Queued, SpecTranslation::State::Taken)) {
        return false;
    }
    std::unique_lock lock{mutex};
    done_cv.wait(lock, [&] {
        // Failed also ends the wait, so a true result does not promise that `ir` holds a program.
        return translation.GetState() != SpecTranslation::State::Running;
    });
    return true;
}

void SpecTranslator::Run(std::stop_token stop, u32 index) {
    Common::SetCurrentThreadName(("kel:SpecTranslate" + std::to_string(index)).c_str());
    while (!stop.stop_requested()) {
        std::shared_ptr<SpecTranslation> translation;
        {
            std::unique_lock lock{mutex};
            // False only when a stop is requested and the queue is empty. With work left, one more
            // item is taken before the loop ends.
            if (!work_cv.wait(lock, stop, [&] { return !queue.empty(); })) {
                return;
            }
            translation = std::move(queue.front());
            queue.pop_front();
        }
        if (!translation->TryClaim(SpecTranslation::State::Queued,
                                   SpecTranslation::State::Running)) {
            continue;
        }
        SpecTranslation::State result = SpecTranslation::State::Failed;
        // The shader may never run: a translation that cannot be made must not end the process,
        // so assertions throw here and the consumer translates the stage itself.
        try {
            const Shader::AssertThrowsScope scope;
            translation->ir.reset();
            translation->ir.emplace(Shader::TranslateProgram(
                translation->code, translation->pools, translation->program->info,
                translation->runtime_info, profile));
            result = SpecTranslation::State::Done;
            GetSpecStats().translated.fetch_add(1);
        } catch (const std::exception&) {
            translation->ir.reset();
        }
        {
            // Storing under the mutex keeps a waiter from seeing Running, missing the notification
            // and then sleeping for good.
            const std::scoped_lock lock{mutex};
            translation->state.store(static_cast<u32>(result));
        }
        // Waiters share one condition variable but may await different translations, so all must
        // recheck.
        done_cv.notify_all();
    }
}

} // namespace Vulkan
