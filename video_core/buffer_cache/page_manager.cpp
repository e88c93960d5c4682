// Page watchers to host protection, shader-resource write watches and the guest
// fault handler.
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/adaptive_mutex.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/multi_level_page_table.h"
#include "common/perf.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/fault_thread_state.h"
#include "core/signal_dispatch.h"
#include "video_core/buffer_cache/fault_hand_off.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace VideoCore {

namespace {

using Core::MemoryPermission;

constexpr u64 ADDRESS_BITS = 40;
constexpr u64 ADDRESS_LIMIT = u64{1} << ADDRESS_BITS;
constexpr u64 PAGE_BITS = PageManager::PM_PAGE_BITS;
constexpr u64 PAGE_SIZE = PageManager::PM_PAGE_SIZE;

struct PageState {
    u8 num_write_watchers = 0;
    u8 num_read_watchers = 0;
    u8 protect_pending = 0;
    kel::g4::SrtWriteWatchState srt_watch{};

    MemoryPermission Perms() const {
        const u32 write = num_write_watchers == 0 ? 2 : 0;
        const u32 read = num_read_watchers == 0 ? 1 : 0;
        return static_cast<MemoryPermission>(read | write);
    }

    void UpdateWrite(PageOp op) {
        if (op == PageOp::Track) {
            ASSERT_MSG(num_write_watchers < 255, "Too many watchers");
            ++num_write_watchers;
        } else if (op == PageOp::Untrack) {
            ASSERT_MSG(num_write_watchers > 0, "Not enough watchers");
            --num_write_watchers;
        }
    }
    void UpdateRead(PageOp op) {
        if (op == PageOp::Track) {
            ASSERT_MSG(num_read_watchers == 0, "Too many watchers");
            ++num_read_watchers;
        } else if (op == PageOp::Untrack) {
            ASSERT_MSG(num_read_watchers > 0, "Not enough watchers");
            --num_read_watchers;
        }
    }
};

// A page's state and its lock live in one entry; both appear together for a
// whole 16 MiB slot.
struct PageEntry {
    PageState state;
    Common::AdaptiveMutex lock;
};

struct PageTableTraits {
    using Entry = PageEntry;
    static constexpr u64 ADDRESS_SPACE_BITS = ADDRESS_BITS;
    static constexpr u64 L1_BITS = 16;
    static constexpr u64 PAGE_BITS = PageManager::PM_PAGE_BITS;
};

// Follows a faulting thread to the thread that serves its fault, as the protections of a fault
// taken while a list is installed belong on that list.
[[gnu::tls_model("initial-exec")]] constinit thread_local std::vector<std::pair<u64, u64>>*
    t_deferred_protect = nullptr;
KEL_FAULT_THREAD_STATE(deferred_protect, t_deferred_protect);

// Page locks a caller keeps until its protection calls are done, released however it ends.
struct HeldLocks {
    std::vector<PageEntry*> entries;

    HeldLocks() = default;
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;
    ~HeldLocks() {
        Release();
    }
    void Lock(PageEntry* entry) {
        entry->lock.lock();
        entries.push_back(entry);
    }
    void Release() {
        for (PageEntry* entry : entries) {
            entry->lock.unlock();
        }
        entries.clear();
    }
};

// The most page locks a walk over a range holds at once, and so the most pages one of its
// protection calls covers: a thread holding more locks than that at a time defeats lock-order
// checking.
constexpr u64 MaxPageRun = 32;

// The page locks of the run a walk is building, in a fixed array so that a walk allocates
// nothing, released however it ends.
class PageRunLocks {
public:
    PageRunLocks() = default;
    PageRunLocks(const PageRunLocks&) = delete;
    PageRunLocks& operator=(const PageRunLocks&) = delete;
    ~PageRunLocks() {
        Release();
    }
    bool Full() const {
        return count == MaxPageRun;
    }
    // Takes over a lock the caller already holds; the caller makes room first.
    void Adopt(PageEntry* entry) {
        entries[count++] = entry;
    }
    void Release() {
        for (u64 i = 0; i < count; ++i) {
            entries[i]->lock.unlock();
        }
        count = 0;
    }
    // Lets go of every lock but the one taken last.
    void ReleaseAllButLast() {
        if (count == 0) {
            return;
        }
        PageEntry* const last = entries[count - 1];
        --count;
        Release();
        Adopt(last);
    }

private:
    std::array<PageEntry*, MaxPageRun> entries{};
    u64 count = 0;
};

// Advances with every protection call; the fault handler compares it to tell a
// retry that cannot succeed from one that raced with another thread's
// unprotect.
std::atomic<u64> protect_seq{0};

bool ValidRange(VAddr address, u64 size) {
    return size > 0 && address < ADDRESS_LIMIT && size <= ADDRESS_LIMIT - address;
}

} // namespace

class PageManager::Impl {
public:
    static constexpr u64 NUM_ADDRESS_PAGES = u64{1} << (ADDRESS_BITS - PAGE_BITS);
    static inline Vulkan::Rasterizer* rasterizer = nullptr;

    virtual ~Impl() = default;

    virtual void OnMap(VAddr address, u64 size) {
        if (!ValidRange(address, size)) {
            return;
        }
        std::scoped_lock lock{reserve_mutex};
        EnsurePages(address, address + size);
    }
    virtual void OnUnmap(VAddr, u64) {
    }
    virtual void Protect(VAddr address, u64 size, MemoryPermission perms) = 0;

    PageEntry* Find(u64 page) const {
        return cached_pages.find(page << PAGE_BITS);
    }

    // Caller holds reserve_mutex.
    void EnsurePages(VAddr begin, VAddr end) {
        const u64 last_slot = (std::min(end, ADDRESS_LIMIT) - 1) >> HIGHER_PAGE_BITS;
        for (u64 slot = begin >> HIGHER_PAGE_BITS; slot <= last_slot; ++slot) {
            (void)cached_pages[slot << HIGHER_PAGE_BITS];
        }
    }

    // Applies `update` to every page with state in [first_page, end_page) and
    // protects the pages whose permission changed, in runs of equal permission.
    // Pages stay locked until the protection calls are done. With `deferred`,
    // runs are recorded on the thread's list instead.
    template <typename Update>
    void Walk(u64 first_page, u64 end_page, Update&& update, bool deferred) {
        PageRunLocks held;

        bool open = false;
        bool have_perm = false;
        u64 run_first = 0;
        u64 run_last = 0;
        MemoryPermission run_perm = MemoryPermission::ReadWrite;
        // Protects the open run, then lets go of the pages held so far: the pages after the run
        // kept their permission and need no call. With `keep_current` the page just updated,
        // which is not in the run, stays held for the next one.
        const auto flush = [&](bool keep_current) {
            if (open) {
                open = false;
                const u64 count = run_last - run_first + 1;
                if (deferred) {
                    t_deferred_protect->emplace_back(run_first, run_first + count);
                } else {
                    Protect(run_first << PAGE_BITS, count << PAGE_BITS, run_perm);
                }
            }
            if (keep_current) {
                held.ReleaseAllButLast();
            } else {
                held.Release();
            }
        };
        for (u64 page = first_page; page < end_page; ++page) {
            PageEntry* const entry = Find(page);
            if (entry == nullptr) {
                // Never protect memory this manager holds no state for; skip the whole
                // slot.
                flush(false);
                page |= NUM_REGION_PAGES - 1;
                continue;
            }
            if (held.Full()) {
                // The run is cut here; the next one starts with this page, so the calls keep
                // the order of the pages.
                flush(false);
            }
            entry->lock.lock();
            held.Adopt(entry);
            PageState& state = entry->state;
            const MemoryPermission before = state.Perms();
            if (!have_perm) {
                run_perm = before;
                have_perm = true;
            }
            update(page, state);
            const MemoryPermission after = state.Perms();
            const bool changed = after != before || state.protect_pending != 0;
            // A deferred page keeps its pending mark until its protection is applied,
            // also when a later deferred walk leaves its permission as it was.
            state.protect_pending = deferred && changed ? 1 : 0;
            if (after == run_perm) {
                if (changed) {
                    if (!open) {
                        open = true;
                        run_first = page;
                    }
                    run_last = page;
                }
            } else {
                flush(true);
                run_perm = after;
                if (changed) {
                    open = true;
                    run_first = run_last = page;
                }
            }
            if (!open) {
                // Nothing waits for a protection call yet.
                held.Release();
            }
        }
        flush(false);
    }

    // Caller holds the page's lock. Drops every SRT watch of the page and
    // re-protects it when its permission changed; true when there was any.
    bool DropSrtLocked(u64 page, PageState& state) {
        if (state.srt_watch.count == 0) {
            return false;
        }
        const MemoryPermission before = state.Perms();
        ++state.srt_watch.generation;
        if (state.srt_watch.generation == 0) {
            state.srt_watch.generation = 1;
        }
        state.num_write_watchers -= state.srt_watch.count;
        state.srt_watch.count = 0;
        {
            std::scoped_lock lock{srt_active_mutex};
            srt_active_pages.erase(page);
        }
        if (state.Perms() != before) {
            Protect(page << PAGE_BITS, PAGE_SIZE, state.Perms());
        }
        return true;
    }

    bool InvalidateSrtPage(u64 page) {
        PageEntry* const entry = Find(page);
        if (entry == nullptr) {
            return false;
        }
        std::scoped_lock lock{entry->lock};
        return DropSrtLocked(page, entry->state);
    }

    // Caller holds srt_direct_write_mutex.
    void DropSrtPages(u64 first_page, u64 end_page) {
        std::vector<u64> pages;
        {
            std::scoped_lock lock{srt_active_mutex};
            for (auto it = srt_active_pages.lower_bound(first_page);
                 it != srt_active_pages.end() && *it < end_page; ++it) {
                pages.push_back(*it);
            }
        }
        for (const u64 page : pages) {
            InvalidateSrtPage(page);
        }
    }

    // Protects every watched page of the range again with the permission its watchers need, in
    // runs of equal permission. A page stays locked until the call that protects it is done, so
    // no watcher change slips in between; only the pages of the current run are held.
    void ReapplyProtection(u64 first_page, u64 end_page) {
        PageRunLocks held;
        u64 run_first = 0;
        u64 run_count = 0;
        MemoryPermission run_perm = MemoryPermission::ReadWrite;
        const auto flush = [&] {
            if (run_count != 0) {
                Protect(run_first << PAGE_BITS, run_count << PAGE_BITS, run_perm);
                run_count = 0;
            }
            held.Release();
        };
        for (u64 page = first_page; page < end_page; ++page) {
            PageEntry* const entry = Find(page);
            if (entry == nullptr) {
                flush();
                page |= NUM_REGION_PAGES - 1;
                continue;
            }
            entry->lock.lock();
            const MemoryPermission perms = entry->state.Perms();
            if (run_count != 0 && (perms != run_perm || run_first + run_count != page ||
                                   held.Full())) {
                flush();
            }
            if (perms == MemoryPermission::ReadWrite) {
                entry->lock.unlock();
                continue;
            }
            held.Adopt(entry);
            if (run_count == 0) {
                run_first = page;
                run_perm = perms;
            }
            ++run_count;
        }
        flush();
    }

    Common::MultiLevelPageTable<PageTableTraits> cached_pages;
    std::mutex reserve_mutex;
    std::mutex srt_direct_write_mutex;
    std::mutex srt_active_mutex;
    std::set<u64> srt_active_pages;
};

namespace {

class SignalImpl final : public PageManager::Impl {
public:
    static inline std::atomic<SignalImpl*> active{nullptr};

    SignalImpl() : hand_off{[this](const FaultRequest& request) { return ServeFault(request); }} {}
    ~SignalImpl() override = default;

    void Protect(VAddr address, u64 size, MemoryPermission perms) override {
        ASSERT_MSG(perms != MemoryPermission::Write,
                   "Attempted to protect region as write-only which is not a valid "
                   "permission");
        Common::Perf::ScopedTimer timer{Common::Perf::Counter::ProtectCalls,
                                        Common::Perf::Counter::ProtectNs};
        protect_seq.fetch_add(1, std::memory_order_relaxed);
        Common::Singleton<Core::MemoryManager>::Instance()->GetAddressSpace().Protect(address, size,
                                                                                      perms);
    }

    static bool GuestFaultSignalHandler(void* context, void* fault_address);

private:
    bool ServeFault(const FaultRequest& request);

    FaultHandOff hand_off;
};

// The last fault that this thread took on a page its watchers left accessible:
// a second one with no protection call in between cannot be ours, and claiming
// it would retry the store forever.
struct UnwatchedFault {
    u64 page = ~u64{0};
    u64 seq = 0;
    bool write = false;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local UnwatchedFault t_unwatched_fault{};
KEL_FAULT_THREAD_STATE(unwatched_fault, t_unwatched_fault);

bool RetryAllowed(u64 page, bool write) {
    const u64 seq = protect_seq.load(std::memory_order_relaxed);
    UnwatchedFault& last = t_unwatched_fault;
    if (last.page == page && last.seq == seq && last.write == write) {
        return false;
    }
    last = {page, seq, write};
    return true;
}

// Runs inside the signal handler: it only reads the fault and the thread's own identity and hands
// them over; everything that locks, allocates or waits runs in ServeFault on a worker.
bool SignalImpl::GuestFaultSignalHandler(void* context, void* fault_address) {
    SignalImpl* const self = active.load(std::memory_order_acquire);
    if (self == nullptr || rasterizer == nullptr) {
        // The handler outlives the page manager in the dispatch; without one
        // nothing is watched.
        return false;
    }
    const auto* ucontext = static_cast<const ucontext_t*>(context);
    FaultRequest request;
    request.address = reinterpret_cast<VAddr>(fault_address);
    request.rip = static_cast<u64>(ucontext->uc_mcontext.gregs[REG_RIP]);
    request.write = (ucontext->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    request.thread = static_cast<u32>(syscall(SYS_gettid));
    Core::FaultThreadState::Capture(request.origin);
    return self->hand_off.Post(request);
}

bool SignalImpl::ServeFault(const FaultRequest& request) {
    Vulkan::Rasterizer* const raster = rasterizer;
    if (raster == nullptr) {
        return false;
    }
    const VAddr address = request.address;
    const bool write = request.write;
    const u64 size = std::min<u64>(PageManager::GetNextPageAddr(address) - address, 8);
    const u64 page = address >> PAGE_BITS;

    bool watched = false;
    bool srt = false;
    if (address < ADDRESS_LIMIT) {
        if (PageEntry* const entry = Find(page)) {
            std::scoped_lock lock{entry->lock};
            watched =
                write ? entry->state.num_write_watchers != 0 : entry->state.num_read_watchers != 0;
            if (write) {
                srt = DropSrtLocked(page, entry->state);
            }
        }
    }
    const bool locks = raster->PrepareDrawPipeFault(write);
    if (write) {
        const bool handled = raster->InvalidateMemory(address, size, locks);
        if (!srt && !(handled && (watched || RetryAllowed(page, true)))) {
            return false;
        }
        Common::Perf::Add(Common::Perf::Counter::FaultWrites, 1);
        NoteWriteFault(address, request.rip, raster, srt, 0, request.thread);
        return true;
    }
    if (!raster->ReadMemory(address, size, locks, request.rip)) {
        return false;
    }
    if (!watched && !RetryAllowed(page, false)) {
        return false;
    }
    Common::Perf::Add(Common::Perf::Counter::FaultReads, 1);
    return true;
}

void RunDirectWrite(void (*write)(void*), void* arg) {
    PageManager::DirectWrite([&] { write(arg); });
}

} // namespace

PageManager::PageManager(Vulkan::Rasterizer* rasterizer) {
    LOG_INFO(Config, "Memory tracking method: signals");
    auto signal_impl = std::make_unique<SignalImpl>();
    Impl::rasterizer = rasterizer;
    SignalImpl::active.store(signal_impl.get(), std::memory_order_release);
    impl = std::move(signal_impl);
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
        SignalImpl::GuestFaultSignalHandler, Core::SignalDispatch::PageManagerPriority);
    Core::MemoryManager::SetDirectWriteSection(RunDirectWrite);
}

PageManager::~PageManager() {
    // The handler stays registered with the dispatch, so it must find no manager
    // and no rasterizer once this one is gone; a newer manager keeps its own.
    SignalImpl* expected = static_cast<SignalImpl*>(impl.get());
    if (SignalImpl::active.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        Core::MemoryManager::SetDirectWriteSection(nullptr);
        Impl::rasterizer = nullptr;
    }
}

void PageManager::OnGpuMap(VAddr address, u64 size) {
    if (ValidRange(address, size)) {
        std::scoped_lock lock{impl->srt_direct_write_mutex};
        impl->DropSrtPages(address >> PAGE_BITS, (address + size + PAGE_SIZE - 1) >> PAGE_BITS);
    }
    impl->OnMap(address, size);
    if (ValidRange(address, size)) {
        // Memory mapped anew over watched pages comes with the runtime's permissions; give it
        // the protection its watchers need, or writes to it would go unnoticed.
        impl->ReapplyProtection(address >> PAGE_BITS,
                                (address + size + PAGE_SIZE - 1) >> PAGE_BITS);
    }
}

void PageManager::OnGpuUnmap(VAddr address, u64 size) {
    impl->OnUnmap(address, size);
}

void PageManager::UpdatePageWatchers(VAddr addr, u64 size, PageOp write_op) {
    if (!ValidRange(addr, size)) {
        return;
    }
    const u64 first_page = addr >> PAGE_BITS;
    const u64 end_page = (addr + size + PAGE_SIZE - 1) >> PAGE_BITS;
    const VAddr begin = first_page << PAGE_BITS;
    const VAddr end = end_page << PAGE_BITS;
    if (Impl::rasterizer == nullptr || !Impl::rasterizer->IsMapped(begin, end - begin)) {
        LOG_WARNING(Render, "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    begin, end);
        std::scoped_lock lock{impl->reserve_mutex};
        impl->EnsurePages(begin, end);
    }
    impl->Walk(
        first_page, end_page, [write_op](u64, PageState& state) { state.UpdateWrite(write_op); },
        false);
}

void PageManager::UpdatePageWatchersForRegion(VAddr base_addr, const Bounds& bounds,
                                              const RegionBits& write_mask,
                                              const RegionBits& read_mask, PageOp write_op,
                                              PageOp read_op) {
    const u64 base_page = base_addr >> PAGE_BITS;
    const u64 first = bounds.start_word * PAGES_PER_WORD + bounds.start_page;
    const u64 last = bounds.end_word * PAGES_PER_WORD + bounds.end_page;
    const bool deferred = t_deferred_protect != nullptr && write_op == PageOp::Track &&
                          (read_op == PageOp::None || read_op == PageOp::Track);
    impl->Walk(
        base_page + first, base_page + last + 1,
        [&](u64 page, PageState& state) {
            const u64 index = page - base_page;
            if (write_op != PageOp::None && write_mask.GetPage(index)) {
                state.UpdateWrite(write_op);
            }
            if (read_op != PageOp::None && read_mask.GetPage(index)) {
                state.UpdateRead(read_op);
            }
        },
        deferred);
}

void PageManager::DeferProtect(std::vector<std::pair<u64, u64>>* deferred_pages) {
    t_deferred_protect = deferred_pages;
}

u64 PageManager::RefreshDeferredProtect(u64 first_page, u64 end_page) {
    u64 protected_pages = 0;
    // Pages of one permission are protected together, at most MaxPageRun at a time.
    PageRunLocks run;
    u64 run_first = 0;
    u64 run_count = 0;
    MemoryPermission run_perm = MemoryPermission::ReadWrite;
    const auto flush = [&] {
        if (run_count == 0) {
            return;
        }
        impl->Protect(run_first << PAGE_BITS, run_count << PAGE_BITS, run_perm);
        protected_pages += run_count;
        run.Release();
        run_count = 0;
    };
    for (u64 page = first_page; page < end_page; ++page) {
        PageEntry* const entry = impl->Find(page);
        if (entry == nullptr) {
            flush();
            continue;
        }
        entry->lock.lock();
        if (entry->state.protect_pending == 0) {
            entry->lock.unlock();
            flush();
            continue;
        }
        entry->state.protect_pending = 0;
        const MemoryPermission perms = entry->state.Perms();
        if (run_count != 0 && (perms != run_perm || run.Full())) {
            flush();
        }
        if (run_count == 0) {
            run_first = page;
            run_perm = perms;
        }
        run.Adopt(entry);
        ++run_count;
    }
    flush();
    return protected_pages;
}

bool PageManager::ArmSrtWriteWatch(VAddr address, SrtWatchToken& token) {
    token = {};
    std::scoped_lock direct{impl->srt_direct_write_mutex};
    if (address >= ADDRESS_LIMIT || Impl::rasterizer == nullptr) {
        return false;
    }
    const u64 page = address >> PAGE_BITS;
    if (!Impl::rasterizer->IsMapped(page << PAGE_BITS, PAGE_SIZE)) {
        return false;
    }
    {
        std::scoped_lock reserve{impl->reserve_mutex};
        impl->EnsurePages(page << PAGE_BITS, (page + 1) << PAGE_BITS);
    }
    PageEntry* const entry = impl->Find(page);
    std::scoped_lock lock{entry->lock};
    PageState& state = entry->state;
    if (state.srt_watch.count == 255 || state.num_write_watchers == 255) {
        return false;
    }
    const bool had_writer = state.num_write_watchers != 0;
    ++state.srt_watch.count;
    ++state.num_write_watchers;
    state.protect_pending = 0;
    if (!had_writer) {
        try {
            impl->Protect(page << PAGE_BITS, PAGE_SIZE,
                          state.num_read_watchers == 0 ? MemoryPermission::Read
                                                       : MemoryPermission::None);
        } catch (const std::runtime_error&) {
            --state.srt_watch.count;
            --state.num_write_watchers;
            return false;
        }
    }
    {
        std::scoped_lock active{impl->srt_active_mutex};
        impl->srt_active_pages.insert(page);
    }
    token = {page << PAGE_BITS, state.srt_watch.generation};
    return true;
}

namespace {
bool ValidToken(const PageManager::SrtWatchToken& token) {
    return token.generation != 0 && (token.page & (PAGE_SIZE - 1)) == 0 &&
           token.page < ADDRESS_LIMIT;
}
} // namespace

bool PageManager::CheckSrtWriteWatch(const SrtWatchToken& token) {
    if (!ValidToken(token)) {
        return false;
    }
    PageEntry* const entry = impl->Find(token.page >> PAGE_BITS);
    if (entry == nullptr) {
        return false;
    }
    std::scoped_lock lock{entry->lock};
    return entry->state.srt_watch.generation == token.generation &&
           entry->state.srt_watch.count > 0;
}

void PageManager::ReleaseSrtWriteWatch(const SrtWatchToken& token) {
    if (!ValidToken(token)) {
        return;
    }
    const u64 page = token.page >> PAGE_BITS;
    PageEntry* const entry = impl->Find(page);
    if (entry == nullptr) {
        return;
    }
    std::scoped_lock lock{entry->lock};
    PageState& state = entry->state;
    if (state.srt_watch.generation != token.generation || state.srt_watch.count == 0) {
        return;
    }
    const MemoryPermission before = state.Perms();
    --state.srt_watch.count;
    --state.num_write_watchers;
    if (state.srt_watch.count == 0) {
        std::scoped_lock active{impl->srt_active_mutex};
        impl->srt_active_pages.erase(page);
    }
    if (state.Perms() != before) {
        impl->Protect(token.page, PAGE_SIZE, state.Perms());
    }
}

void PageManager::InvalidateSrtWriteWatches(VAddr address, u64 size) {
    if (!ValidRange(address, size)) {
        return;
    }
    std::scoped_lock direct{impl->srt_direct_write_mutex};
    impl->DropSrtPages(address >> PAGE_BITS, (address + size + PAGE_SIZE - 1) >> PAGE_BITS);
}

void PageManager::InvalidateAllSrtWriteWatches() {
    std::scoped_lock direct{impl->srt_direct_write_mutex};
    impl->DropSrtPages(0, Impl::NUM_ADDRESS_PAGES);
}

bool PageManager::WithSrtWriteWatchesLocked(std::span<const SrtWatchToken> tokens,
                                            const std::function<bool()>& publish) {
    if (tokens.empty()) {
        return false;
    }
    std::scoped_lock direct{impl->srt_direct_write_mutex};
    std::vector<SrtWatchToken> sorted{tokens.begin(), tokens.end()};
    std::sort(sorted.begin(), sorted.end(),
              [](const SrtWatchToken& a, const SrtWatchToken& b) { return a.page < b.page; });
    HeldLocks held;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const SrtWatchToken& token = sorted[i];
        if (!ValidToken(token) || (i > 0 && sorted[i - 1].page == token.page)) {
            return false;
        }
        PageEntry* const entry = impl->Find(token.page >> PAGE_BITS);
        if (entry == nullptr) {
            return false;
        }
        held.Lock(entry);
    }
    for (size_t i = 0; i < sorted.size(); ++i) {
        const kel::g4::SrtWriteWatchState& watch = held.entries[i]->state.srt_watch;
        if (watch.generation != sorted[i].generation || watch.count == 0) {
            return false;
        }
    }
    return publish();
}

void PageManager::WithSrtDirectWrite(const std::function<void()>& write) {
    std::scoped_lock direct{impl->srt_direct_write_mutex};
    impl->DropSrtPages(0, Impl::NUM_ADDRESS_PAGES);
    write();
}

void PageManager::DirectWrite(const std::function<void()>& write) {
    SignalImpl* const live = SignalImpl::active.load(std::memory_order_acquire);
    if (live == nullptr) {
        write();
        return;
    }
    std::scoped_lock direct{live->srt_direct_write_mutex};
    live->DropSrtPages(0, Impl::NUM_ADDRESS_PAGES);
    write();
}

bool PageManager::IsActive() {
    return SignalImpl::active.load(std::memory_order_acquire) != nullptr;
}

std::optional<PageManager::PageCounts> PageManager::GetPageCounts(VAddr address) const {
    PageEntry* const entry = impl->Find(address >> PAGE_BITS);
    if (entry == nullptr || address >= ADDRESS_LIMIT) {
        return std::nullopt;
    }
    std::scoped_lock lock{entry->lock};
    return PageCounts{entry->state.num_write_watchers, entry->state.num_read_watchers,
                      entry->state.srt_watch.count};
}

} // namespace VideoCore
