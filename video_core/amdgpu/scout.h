// The pre-walker: reads graphics command buffers on a thread of its own ahead of the command
// processor, keeps its own register file, and hands each draw to its client (the pipeline cache)
// so that pipelines and translations are under way before the command processor records the draw.
// What a walk learns goes into a submission record that the command processor consumes draw by
// draw and drops as soon as the two walks disagree.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include <emmintrin.h>

#include "common/prefetch.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "video_core/amdgpu/registers.h"

namespace AmdGpu {

class Scout;

// A conditional-execution packet skips the words it governs unless its byte is 1; both the
// command processor and the pre-walker decide with this, so their records agree.
constexpr bool CondExecSkips(u8 flag) {
    return flag != 1;
}

// What the client prepared for one shader stage of a draw.
struct ScoutStage {
    static constexpr u32 MaxImageKeys = 8;
    static constexpr u32 MaxBufferRanges = 8;
    static constexpr size_t RuntimeInfoBytes = 280;

    // The stage's runtime information, as the RuntimeInfoBytes raw bytes of one, so that this
    // header needs none of the recompiler's records. They lie in the submission's arena, where
    // the records of draws that build the same runtime information share them: a run of draws
    // that differ in their user data alone writes them once. Null until the stage has one.
    struct RuntimeInfoRef {
        const u8* bytes;
        const u8* data() const {
            return bytes;
        }
    };

    // What the stage's program registers give apart from their user data, then the user data,
    // then what they feed; a stage is copied a part at a time (CopyFrom).
    bool valid;
    bool resolved;
    u8 hw_stage;
    u8 sw_stage;
    u8 num_image_keys;
    u8 num_buffer_ranges;
    VAddr pgm_base;
    u64 memo_key;
    const void* program;
    u64 params_hash;
    u32 code_dwords;
    u32 perm_idx;
    Shader::Backend::Bindings start;
    // The flattened user data: in the arena, or this stage's own `user_data` when they are its
    // first words.
    const u32* flat;
    u32 flat_size;
    RuntimeInfoRef runtime_info;
    std::array<u32, 16> user_data;
    // Read up to their counts alone. The buffer ranges come first, sizes before addresses: a
    // stage of a range or two, such as one reading a constant block, ends on the line its user
    // data end on, and the next stage's first line follows it.
    std::array<u32, MaxBufferRanges> buffer_sizes;
    std::array<VAddr, MaxBufferRanges> buffer_addresses;
    std::array<u64, MaxImageKeys> image_keys;

    // Everything of `other` before its user data: where a stage prepared for other user data of
    // the same program registers starts from.
    void CopyBeforeUserData(const ScoutStage& other) {
        std::memcpy(static_cast<void*>(this), &other, offsetof(ScoutStage, user_data));
    }
    // `other` as its readers see it: its image keys and buffer ranges up to their counts, the rest
    // whole. Most draws use few of them, and the lines past them are left alone. Flattened user
    // data that are the stage's own user-data words stay this stage's own.
    void CopyFrom(const ScoutStage& other) {
        std::memcpy(static_cast<void*>(this), &other, offsetof(ScoutStage, buffer_sizes));
        if (other.flat == other.user_data.data()) {
            flat = user_data.data();
        }
        const u32 keys = std::min<u32>(other.num_image_keys, MaxImageKeys);
        const u32 ranges = std::min<u32>(other.num_buffer_ranges, MaxBufferRanges);
        std::copy_n(other.image_keys.begin(), keys, image_keys.begin());
        std::copy_n(other.buffer_addresses.begin(), ranges, buffer_addresses.begin());
        std::copy_n(other.buffer_sizes.begin(), ranges, buffer_sizes.begin());
    }

    // The bytes from the stage's start that its readers read: up to its last image key, else its
    // last buffer range, else its user data's end.
    size_t UsedBytes() const {
        const u32 keys = std::min<u32>(num_image_keys, MaxImageKeys);
        const u32 ranges = std::min<u32>(num_buffer_ranges, MaxBufferRanges);
        if (keys != 0) {
            return offsetof(ScoutStage, image_keys) + keys * sizeof(u64);
        }
        if (ranges != 0) {
            return offsetof(ScoutStage, buffer_addresses) + ranges * sizeof(VAddr);
        }
        return offsetof(ScoutStage, buffer_sizes);
    }

    template <typename RuntimeInfo>
    void GetRuntimeInfo(RuntimeInfo& info) const {
        static_assert(std::is_trivially_copyable_v<RuntimeInfo>);
        static_assert(sizeof(RuntimeInfo) <= RuntimeInfoBytes);
        std::memcpy(&info, runtime_info.data(), sizeof(info));
    }
};

// One draw packet as the pre-walker saw it, and the later draws of its submission that the walker
// found in the same state. The pre-walker sets the packet (the first draw's) and the offsets; the
// client fills the stages. A record starts a line, so that one of two stages spans as few lines
// as their fields allow: each is written on the walker's core and read on the command processor's.
struct alignas(64) ScoutDraw {
    static constexpr u32 MaxStages = 6;

    const u32* packet;
    u16 vertex_sgpr_offset;
    u16 instance_sgpr_offset;
    u32 num_stages;
    std::array<ScoutStage, MaxStages> stages;

    // Every stage prepared to the end, so nothing the client learns later would change it.
    bool Complete() const {
        if (num_stages == 0 || num_stages > MaxStages) {
            return false;
        }
        // One test at the end: a draw has two or three stages, and mostly all of them are.
        bool complete = true;
        for (u32 i = 0; i < num_stages; ++i) {
            complete &= stages[i].valid & stages[i].resolved;
        }
        return complete;
    }
};

// A second stage that reads a range or two, such as a vertex stage's constant block, ends on the
// line its user data end on: a record of such a stage after one that reads none fills six lines.
static_assert((offsetof(ScoutDraw, stages) + sizeof(ScoutStage) +
               offsetof(ScoutStage, buffer_addresses) + 2 * sizeof(VAddr) - 1) / 64 ==
              (offsetof(ScoutDraw, stages) + sizeof(ScoutStage) +
               offsetof(ScoutStage, buffer_sizes) - 1) / 64);

// Memory for data the client attaches to one submission's draws; freed all at once with the
// submission, its blocks recycled through the pre-walker's pool.
class ScoutArena {
public:
    static constexpr u32 BlockDwords = 65536;
    static constexpr size_t MaxPooledBlocks = 64;
    using Block = std::unique_ptr<u32[]>;

    explicit ScoutArena(Scout& owner_) : owner{owner_}, serial{NextSerial()} {}
    ~ScoutArena();
    ScoutArena(const ScoutArena&) = delete;
    ScoutArena& operator=(const ScoutArena&) = delete;

    // Dwords for one piece of data, or null for a request larger than a block. In line, as every
    // prepared stage asks; a new block is taken out of line.
    u32* Allocate(u32 dwords) {
        if (dwords != 0 && dwords <= BlockDwords - used) [[likely]] {
            u32* const start = current + used;
            used += dwords;
            return start;
        }
        return AllocateInNewBlock(dwords);
    }
    // Hands every block back to the pool.
    void Reset();

    size_t NumBlocks() const {
        return blocks.size();
    }
    // The pre-walker the arena belongs to, for the client's questions about the walk.
    const Scout& Owner() const {
        return owner;
    }
    // Names the memory handed out since the arena was made or last reset, unlike any other
    // arena's: a client that keeps a pointer into the arena between draws checks it.
    u64 Serial() const {
        return serial;
    }

private:
    static u64 NextSerial();
    u32* AllocateInNewBlock(u32 dwords);

    Scout& owner;
    std::vector<Block> blocks;
    // The newest block and the dwords handed out of it; none while `used` is a whole block.
    u32* current{};
    u32 used{BlockDwords};
    u64 serial;
};

// Everything the walk of one graphics command buffer learned, published to the command processor
// without locks: the walker fills a record, then stores the new count with release ordering.
// Every draw has a small entry in walk order naming its packet and its record; a draw that the
// walker found in the same state as an earlier one names that draw's record instead of one of
// its own. The entries lie next to each other, so both sides go through them a line and a page
// at a time, and a run of draws in one state reads one record the command processor already
// has, where records of their own would each come across from the walker's core.
class ScoutSubmission {
public:
    static constexpr u32 ChunkBits = 7;
    static constexpr u32 ChunkSize = 1u << ChunkBits;
    static constexpr u32 MaxChunks = 2048;
    static constexpr u32 MaxDraws = ChunkSize * MaxChunks;
    static constexpr u32 EntryChunkBits = 12;
    static constexpr u32 EntryChunkSize = 1u << EntryChunkBits;
    static constexpr u32 MaxEntryChunks = MaxDraws / EntryChunkSize;
    static constexpr u32 MaxConditions = 4096;

    struct Condition {
        const u32* packet;
        bool skip;
    };
    // One draw in walk order.
    struct Entry {
        const u32* packet;
        const ScoutDraw* draw;
    };
    using Chunk = std::unique_ptr<std::array<ScoutDraw, ChunkSize>>;

    ScoutSubmission(Scout& scout_, u64 seq_, std::span<const u32> dcb_);
    ~ScoutSubmission();
    ScoutSubmission(const ScoutSubmission&) = delete;
    ScoutSubmission& operator=(const ScoutSubmission&) = delete;

    // Walker side: a draw with a record of its own to fill, or null when the submission holds
    // no more; and a draw that shares `draw`'s record, false when it holds no more. In line, as
    // every draw in a state of its own asks; a new chunk of records is taken out of line.
    ScoutDraw* NewDraw(const u32* packet) {
        if (num_draws >= MaxDraws) [[unlikely]] {
            return nullptr;
        }
        const u32 slot = num_records & (ChunkSize - 1);
        if (slot == 0) [[unlikely]] {
            NewChunk();
        }
        ScoutDraw* const chunk = current_chunk;
        ScoutDraw& draw = chunk[slot];
        // A record two ahead of this one is fetched while this one is filled: records are written
        // once each, into lines no core has held since their chunk was last used, and a draw whose
        // state is new writes several of them. One ahead leaves too little time for the fetch.
        constexpr u32 FetchAhead = 2;
        if (slot + FetchAhead < ChunkSize) [[likely]] {
            const u32 stages =
                last_record != nullptr ? std::min(last_record->num_stages, ScoutDraw::MaxStages) : 2;
            const size_t bytes = offsetof(ScoutDraw, stages) + stages * sizeof(ScoutStage);
            Common::PrefetchLinesForWrite(&chunk[slot + FetchAhead], bytes);
        }
        draw.packet = packet;
        draw.vertex_sgpr_offset = 0;
        draw.instance_sgpr_offset = 0;
        draw.num_stages = 0;
        last_record = &draw;
        ++num_records;
        AddEntry(packet, &draw);
        return &draw;
    }
    bool ShareDraw(const u32* packet, const ScoutDraw* draw) {
        return AddEntry(packet, draw);
    }
    void Publish() {
        published.store(num_draws, std::memory_order_release);
    }
    // Whether the command processor has already gone past the draw added last, finding it not
    // yet published: it never looks at that record, so there is nothing worth preparing in it.
    bool LastDrawPassed() const {
        return num_draws <= passed.load(std::memory_order_relaxed);
    }
    void RecordCondition(const u32* packet, bool skip);
    void Abandon() {
        abandoned.store(true);
    }
    ScoutArena& Arena() {
        return arena;
    }
    // The last complete record a later draw may share while the walker's inputs stay at
    // `generation`, or null.
    const ScoutDraw* RepeatBase(u64 generation) const {
        return repeat_generation == generation ? repeat_base : nullptr;
    }
    void SetRepeatBase(const ScoutDraw* draw, u64 generation) {
        repeat_base = draw;
        repeat_generation = generation;
    }
    // The graphics stages' program registers as the walk keeps them for an earlier draw: the
    // generation of each stage's registers, whose words the walker keeps (Scout::ProgramVersion).
    // The walker's fingerprint of them is kept beside them (AddRecentRecord).
    static constexpr u32 NumPrograms = 6;
    static constexpr u32 ProgramWords = sizeof(ShaderProgram) / sizeof(u32);
    // As many as the states a game cycles its draws through, such as a material's few textures.
    static constexpr u32 NumRecent = 16;
    struct Programs {
        std::array<u64, NumPrograms> generations;
    };
    // A complete record made lately whose draw had the same programs at that generation outside
    // them, or null; `same_programs` is asked only about a candidate of the same fingerprint.
    // Most draws find none: a byte of each kept fingerprint, side by side, is compared all at
    // once first, and only a place whose byte matches compares the fingerprint.
    template <typename SamePrograms>
    const ScoutDraw* RecentRecord(u64 generation, u64 fingerprint, u16 vertex_offset,
                                  u16 instance_offset, SamePrograms&& same_programs) {
        static_assert(NumRecent == sizeof(__m128i));
        const __m128i same_tag =
            _mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(recent_tags.data())),
                           _mm_set1_epi8(static_cast<char>(Tag(fingerprint))));
        u32 candidates = static_cast<u32>(_mm_movemask_epi8(same_tag));
        for (candidates &= (1u << num_recent) - 1; candidates != 0; candidates &= candidates - 1) {
            const u32 place = static_cast<u32>(std::countr_zero(candidates));
            if (recent_fingerprints[place] != fingerprint) {
                continue;
            }
            const Recent& entry = recent[place];
            if (entry.generation == generation && entry.draw->vertex_sgpr_offset == vertex_offset &&
                entry.draw->instance_sgpr_offset == instance_offset &&
                same_programs(entry.programs)) {
                unshared_keeps = 0;
                return entry.draw;
            }
        }
        return nullptr;
    }
    // Whether a complete record of its own is kept among the recent ones. After twice as many
    // kept in a row as there are places with none shared since, the draws are each in a state
    // of their own (new user data every draw, say): only every eighth is kept then, until a
    // later draw shares one again.
    bool WorthKeeping() {
        if (unshared_keeps < 2 * NumRecent) {
            return true;
        }
        return (++passed_over & 7) == 0;
    }
    // Keeps a complete record among the recent ones, made while the programs' fingerprint was
    // `fingerprint`; its draw's programs go where it returns.
    Programs& AddRecentRecord(const ScoutDraw* draw, u64 generation, u64 fingerprint);

    // Command-processor side: the record of the draw packet being executed in order, or null
    // when there is none to trust; and the check of a conditional-execution decision. In line,
    // as every draw asks: a draw inside the run of entries the command processor already knows
    // to be published takes its entry without looking at the walker's fields. Forced: left to
    // itself the compiler makes it a call, whose entry and return cost a fifth of it.
    [[gnu::always_inline]] const ScoutDraw* Next(const u32* packet) {
        if (cursor < window_limit) [[likely]] {
            const Entry& entry = window[cursor & (EntryChunkSize - 1)];
            __builtin_prefetch(&window[(cursor + PrefetchEntries) & (EntryChunkSize - 1)]);
            if (const u32 ahead = ++cursor + (PrefetchDraws - 1); ahead < window_limit) {
                __builtin_prefetch(window[ahead & (EntryChunkSize - 1)].draw);
            }
            if (entry.packet == packet) [[likely]] {
                return entry.draw;
            }
            return Desync();
        }
        return NextOutsideWindow(packet);
    }
    // The record of the draw after the one `Next` answered last, without moving on; null when
    // there is none yet or the walk cannot be trusted.
    const ScoutDraw* PeekNext() const {
        if (cursor < window_limit) [[likely]] {
            return window[cursor & (EntryChunkSize - 1)].draw;
        }
        return PeekNextOutsideWindow();
    }
    // The record of the draw after that one, for warming caches a draw earlier than PeekNext
    // allows. Known only inside the window: null at its end or when the walk cannot be trusted,
    // never a record the walker has not published.
    const ScoutDraw* PeekAfterNext() const {
        if (const u32 after = cursor + 1; after < window_limit) [[likely]] {
            return window[after & (EntryChunkSize - 1)].draw;
        }
        return nullptr;
    }
    void CheckCondition(const u32* packet, bool skip);

    bool IsAbandoned() const {
        return abandoned.load();
    }
    bool IsDesynced() const {
        return desynced;
    }
    u32 NumPublished() const {
        return published.load(std::memory_order_acquire);
    }
    u32 NumConditions() const {
        return published_conditions.load(std::memory_order_acquire);
    }

    Scout& scout;
    const u64 seq;
    const std::span<const u32> dcb;

private:
    // How far ahead the command processor touches the record of a coming draw, so that its line
    // is on its core by the time it gets there: a draw before the rasterizer reads the record's
    // stage count to ask for its stages' lines, two draws ahead.
    static constexpr u32 PrefetchDraws = 3;
    // The entries were written on the walker's core, four to a line; the command processor asks
    // for the line this many entries ahead, so that it has arrived when the cursor gets there.
    // Near the chunk's end this touches its start, which costs nothing but the request.
    static constexpr u32 PrefetchEntries = 16;

    // In line, as every draw adds one; a new chunk of entries is taken out of line.
    bool AddEntry(const u32* packet, const ScoutDraw* draw) {
        if (entry_at == entry_end) [[unlikely]] {
            if (!NewEntryChunk()) {
                return false;
            }
        }
        // Entries are written into lines no core has held since their memory was last used:
        // the line a few entries ahead is asked for while this one is written.
        if (entry_at + PrefetchEntries < entry_end) [[likely]] {
            Common::PrefetchForWrite(entry_at + PrefetchEntries);
        }
        *entry_at++ = {packet, draw};
        ++num_draws;
        return true;
    }
    bool NewEntryChunk();
    void NewChunk();
    const ScoutDraw* NextOutsideWindow(const u32* packet);
    const ScoutDraw* PeekNextOutsideWindow() const;
    const ScoutDraw* Desync();
    const Entry& EntryAt(u32 index) const {
        return entries[index >> EntryChunkBits].load(
            std::memory_order_relaxed)[index & (EntryChunkSize - 1)];
    }

    ScoutArena arena;
    // A chunk's pointer is stored before the count that covers its first entry is published.
    std::array<std::atomic<Entry*>, MaxEntryChunks> entries{};
    // Walker side.
    std::vector<std::unique_ptr<Entry[]>> entry_storage;
    // Where the next entry goes in the newest chunk, and that chunk's end.
    Entry* entry_at{};
    Entry* entry_end{};
    std::vector<Chunk> chunk_storage;
    // The newest chunk's records.
    ScoutDraw* current_chunk{};
    u32 num_records{};
    u32 num_draws{};
    // The record NewDraw handed out last, whose stage count sizes the fetch of the next one.
    const ScoutDraw* last_record{};
    const ScoutDraw* repeat_base{};
    u64 repeat_generation{};
    struct Recent {
        const ScoutDraw* draw;
        u64 generation;
        Programs programs;
    };
    // A byte of a fingerprint, mixed from all of its bits.
    static u8 Tag(u64 fingerprint) {
        return static_cast<u8>((fingerprint * 0x9E3779B97F4A7C15ULL) >> 56);
    }
    std::array<Recent, NumRecent> recent{};
    std::array<u64, NumRecent> recent_fingerprints{};
    alignas(16) std::array<u8, NumRecent> recent_tags{};
    u32 num_recent{};
    u32 next_recent{};
    u32 unshared_keeps{};
    u32 passed_over{};
    std::unique_ptr<Condition[]> conditions;
    u32 num_conditions{};
    // What the walker publishes, apart from both sides' own fields: the walker stores a count for
    // every draw while the command processor moves its cursor for every draw, and one line
    // holding both would travel between their cores twice a draw.
    alignas(64) std::atomic<u32> published{};
    std::atomic<u32> published_conditions{};
    std::atomic<bool> abandoned{};
    // How many draws the command processor has gone past while the walker was behind it, stored
    // only then: a line of its own, which the walker reads for every draw and which stays in its
    // cache while the walker is ahead.
    alignas(64) std::atomic<u32> passed{};
    // Command-processor side. `known_published` is its copy of `published`, read again only
    // when the cursor reaches it: records below it stay valid whatever the walker does next.
    // The window is the chunk of entries holding the cursor's, up to the end of that chunk or to
    // `known_published`, whichever comes first; nothing while the walks disagree.
    alignas(64) u32 cursor{};
    u32 window_limit{};
    const Entry* window{};
    mutable u32 known_published{};
    u32 condition_cursor{};
    bool desynced{};
};

// The pre-walker's client: asked once per draw, on the pre-walk thread. A draw that follows a
// complete record with no register value changed in between, other than those the draw and index
// packets set (index count, base, size and type, instance count, draw initiator), and no write
// noted, shares that record without asking: the client reads none of those registers. So does a
// draw whose registers, apart from those, are again what they were for one of the last few
// complete records, with only the graphics programs' registers written and no write noted since.
// A record stays where it is, unchanged once filled, as long as the arena the client is given with
// it: the client may start a later draw's preparation from it while the arena's serial stands.
class ScoutClient {
public:
    virtual ~ScoutClient() = default;
    virtual void ScoutDraw(const Regs& regs, AmdGpu::ScoutDraw& draw, ScoutArena& arena) = 0;
};

class Scout {
    // The pre-walker whose thread this is, if any.
    [[gnu::tls_model("initial-exec")]] static constinit inline thread_local const Scout*
        walker_of_thread{};

public:
    static constexpr size_t MaxLive = 64;
    static constexpr size_t MaxWritten = 4096;
    static constexpr size_t MaxPooledChunks = 256;
    static constexpr u32 MaxIbDepth = 8;

    explicit Scout(ScoutClient& client_);
    ~Scout();
    Scout(const Scout&) = delete;
    Scout& operator=(const Scout&) = delete;

    // Submitting thread: queues a graphics command buffer under its sequence number (from 1).
    void Submit(u64 seq, std::span<const u32> dcb);
    // Command-processor thread: the submission it begins executing (none when it is no longer
    // live), handing over its registers when the walker asked for them; and its end, which
    // returns once the walker reads none of the submission's words.
    std::shared_ptr<ScoutSubmission> Begin(u64 seq, const Regs& cp_regs);
    void Finish(u64 seq);

    // Walker thread: ranges the GPU will write when queued work runs, and the client's question.
    void NoteWrite(VAddr address, u64 size);
    bool MayBeWrittenLater(VAddr address, u64 size) const;
    // Moves on whenever the list of ranges the GPU will write changes, so that the client may
    // keep an answer of `MayBeWrittenLater` while it stands still.
    u64 WritesGeneration() const {
        return writes_generation;
    }
    // Moves on whenever something the client reads may have changed other than the registers of
    // one graphics stage's program (its address, settings and user data): while it stands still,
    // a stage whose program registers hold the same words as an earlier draw's stage is prepared
    // alike, and one whose user data alone differ keeps everything that does not read them.
    u64 OutsideProgramsGeneration() const {
        return outside_programs_generation;
    }

    // Walks one command buffer at nesting depth `depth` (0 for the submission's own buffer).
    void Walk(ScoutSubmission& submission, std::span<const u32> words, u32 depth);

    // The pools, shared by every submission.
    ScoutSubmission::Chunk TakeChunk();
    ScoutArena::Block TakeBlock();
    void ReturnChunks(std::vector<ScoutSubmission::Chunk>& returned);
    void ReturnBlocks(std::vector<ScoutArena::Block>& returned);
    size_t NumPooledChunks() const;
    size_t NumPooledBlocks() const;

    // Whether the caller runs on the walker thread, the only one that asks the client about draws
    // of a walk. In line, as the client asks for every draw.
    bool OnWalkerThread() const {
        return walker_of_thread == this;
    }
    // The walker's register file; only the walker thread may use it while the thread runs.
    const Regs& WalkerRegs() const {
        return *regs;
    }

private:
    struct WrittenRange {
        VAddr begin;
        VAddr end;
        u64 seq;
    };

    void Run(std::stop_token stop);
    // Walks one submission the loop has taken; the loop's steps after the walk included.
    void WalkSubmission(const std::shared_ptr<ScoutSubmission>& submission);
    void Draw(ScoutSubmission& submission, const u32* packet, u16 vertex_offset,
              u16 instance_offset);
    // Everything a draw's preparation reads may have changed.
    void InputsChanged() {
        ++inputs_generation;
        ++outside_programs_generation;
    }
    void WritesChanged() {
        InputsChanged();
        ++writes_generation;
    }
    // A set-register packet's `values` words into the window at `base`, where they fit.
    void SetRegisters(u32 base, const u32* header, u32 values);
    // The register file as a whole was replaced.
    void RegistersReplaced() {
        WritesChanged();
        WeighPrograms();
    }
    void WeighPrograms();
    // Names the programs' registers as they are for a recent record, keeping the words of each
    // stage whose registers moved on since the last one.
    void KeepPrograms(ScoutSubmission::Programs& programs);
    bool SamePrograms(const ScoutSubmission::Programs& programs) const;
    // One changed word at `word` among the program words (ProgramWordIndex).
    void ProgramWordChanged(u32 word, u32 old_value, u32 new_value);
    // A draw that cannot share the record before it: the client fills one of its own.
    [[gnu::noinline]] void DrawOwnRecord(ScoutSubmission& submission, const u32* packet,
                                         u16 vertex_offset, u16 instance_offset);

    ScoutClient& client;
    std::unique_ptr<Regs> regs;
    bool regs_valid{};
    std::atomic<bool> want_regs{true};
    std::unique_ptr<Regs> regs_copy;
    u64 regs_copy_seq{};
    u64 current_seq{};
    // The walk ended a buffer early for a reason the command processor does not share (a buffer
    // it could not read): the register file no longer follows the command processor's.
    bool lost_track{};
    std::vector<WrittenRange> written;
    // Moves on whenever something the client reads may have changed: a register value other than
    // those the draw and index packets set, the register file as a whole, or the list of pending
    // writes.
    // Two draws at the same generation, with the same offsets, are prepared alike.
    u64 inputs_generation{};
    u64 writes_generation{};
    u64 outside_programs_generation{};
    // The graphics stages' program registers weighed into one number, each word by a weight of
    // its own, and kept up to date by every write: two draws whose programs differ almost never
    // have the same, so a draw looks for an earlier one with its programs by this number before
    // it compares them.
    u64 programs_fingerprint{};
    // Per graphics stage, moves on with every change of its program registers.
    std::array<u64, ScoutSubmission::NumPrograms> program_generations{};
    // Per graphics stage, the words of its program registers at the last few generations a
    // recent record was made at, the newest before `next_version`. A generation names one set
    // of words, and each recent record adds one for each stage whose registers moved on since
    // the last, so these hold every generation the submission's recent records name: a draw
    // compares its stage's words with them, and a recent record keeps none of its own.
    struct ProgramVersion {
        u64 generation{~u64{0}};
        std::array<u32, ScoutSubmission::ProgramWords> words{};
    };
    std::array<std::array<ProgramVersion, ScoutSubmission::NumRecent>,
               ScoutSubmission::NumPrograms>
        program_versions{};
    std::array<u32, ScoutSubmission::NumPrograms> next_version{};
    // The stages whose registers moved on since the last recent record, one bit each.
    u32 programs_moved{};

    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<ScoutSubmission>> pending;
    std::deque<std::shared_ptr<ScoutSubmission>> live;
    // Written once per submission by the command processor; the walker reads the second before
    // every packet.
    alignas(64) std::atomic<u64> cp_seq{};
    std::atomic<u64> cp_finished_seq{};
    // The submission whose words the walker may be reading, 0 between walks. Once the command
    // processor has finished a submission the game may reuse its memory, so `Finish` waits until
    // the walker has left it.
    alignas(64) std::atomic<u64> walking_seq{};

    mutable std::mutex pool_mutex;
    std::vector<ScoutSubmission::Chunk> chunk_pool;
    std::vector<ScoutArena::Block> block_pool;

    // Kept last: the thread starts once everything above is built.
    std::jthread thread;
};

} // namespace AmdGpu
