// Trophies unlock as the content profile allows and their state persists across runs in the user
// data folder.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "guest_fixture.h"

namespace {

// These names match the extern declarations in trophy_imports one for one, so a function added
// there needs its name here as well.
Identities trophy_identities() {
    Identities ids;
    return add_identities(ids, "libSceNpTrophy",
                          "sceNpTrophyCreateHandle sceNpTrophyCreateContext sceNpTrophyRegisterContext "
                          "sceNpTrophyGetTrophyUnlockState sceNpTrophyUnlockTrophy sceNpTrophyDestroyHandle "
                          "sceNpTrophyDestroyContext");
}

// Guest source placed ahead of each guest_main. open_context makes the three calls in the order
// the service demands, handle, context, then registration, and returns -1 if one of them fails.
// Valid context ids start at 1, so callers test for a result above 0.
const char trophy_imports[] = R"(
extern int sceNpTrophyCreateHandle(int* out);
extern int sceNpTrophyCreateContext(int* out, int user, u32 label, u64 options);
extern int sceNpTrophyRegisterContext(int context, int handle, u64 options);
extern int sceNpTrophyGetTrophyUnlockState(int context, int handle, u32* flags, u32* count);
extern int sceNpTrophyUnlockTrophy(int context, int handle, int id, int* platinum);
extern int sceNpTrophyDestroyHandle(int handle);
extern int sceNpTrophyDestroyContext(int context);
static int open_context(int user, int* handle) {
    int context = 0;
    if (sceNpTrophyCreateHandle(handle) != 0 || sceNpTrophyCreateContext(&context, user, 0, 0) != 0 ||
        sceNpTrophyRegisterContext(context, *handle, 0) != 0) return -1;
    return context;
}
)";

} // namespace

// Runs two guest programs on the same scratch folder. The first unlocks trophies and tries misuse
// and limits, the host then inspects the state file, and the second run must find the same state
// through the service.
TEST(Trophies, UnlockPersistsAcrossRuns) {
    // Both runs share this folder, and the second depends on the file the first leaves in it.
    ScratchDir dir;
    // 130 and 200 are listed but do not fit the unlock map; 2 is not listed at all.
    dir.write("content_profile.txt", std::string("complete 1\nchunks 4096\ntrophies 1 5 40 130 200\n"));
    // Until a context is registered, unlocking and querying both give 0x8055160F. Each id is one
    // bit in four 32-bit words: 1 and 5 give 0x02 + 0x20 = 0x22 in word 0, and 40 is bit 8 of word
    // 1, 0x100. The count is 5 because it covers all listed ids, including 130 and 200, which lie
    // past the 128 bits and cannot be unlocked. Id 261 must be refused rather than wrap round to
    // 5, while unlocking 5 twice succeeds. The flags start as 9 so that zeros have to be written
    // by the call.
    const GuestRun first = run_service_guest(dir, std::string(trophy_imports) + R"(
int guest_main(void* p, void* e) {
    int handle = 0, context = 0, platinum = 0;
    u32 flags[4] = {9, 9, 9, 9};
    u32 count = 0;
    CHECK(0, sceNpTrophyCreateHandle(&handle) == 0 && handle == 1);
    CHECK(1, sceNpTrophyCreateContext(&context, 1, 0, 0) == 0 && context == 1);
    CHECK(2, sceNpTrophyUnlockTrophy(context, handle, 5, &platinum) == (int)0x8055160F);
    CHECK(3, sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count) == (int)0x8055160F);
    CHECK(4, sceNpTrophyRegisterContext(context, handle, 0) == 0);
    CHECK(5, sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count) == 0 && flags[0] == 0 && flags[3] == 0 && count == 5);
    CHECK(6, sceNpTrophyUnlockTrophy(context, handle, 5, &platinum) == 0 && platinum == -1);
    CHECK(7, sceNpTrophyUnlockTrophy(context, handle, 5, &platinum) == 0 && sceNpTrophyUnlockTrophy(context, handle, 1, &platinum) == 0 &&
             sceNpTrophyUnlockTrophy(context, handle, 40, &platinum) == 0);
    CHECK(8, sceNpTrophyUnlockTrophy(context, handle, 2, &platinum) == (int)0x80551607 &&
             sceNpTrophyUnlockTrophy(context, handle, 130, &platinum) == (int)0x80551607 &&
             sceNpTrophyUnlockTrophy(context, handle, 200, &platinum) == (int)0x80551607 &&
             sceNpTrophyUnlockTrophy(context, handle, -1, &platinum) == (int)0x80551607 &&
             sceNpTrophyUnlockTrophy(context, handle, 256 + 5, &platinum) == (int)0x80551607);
    CHECK(9, sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count) == 0 && flags[0] == 0x22 && flags[1] == 0x100 &&
             flags[2] == 0 && flags[3] == 0);
    /* A new context of the same user reads the state back from its file. */
    CHECK(10, sceNpTrophyDestroyContext(context) == 0 && sceNpTrophyCreateContext(&context, 1, 0, 0) == 0);
    CHECK(11, sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count) == (int)0x8055160F);
    CHECK(12, sceNpTrophyRegisterContext(context, handle, 0) == 0 &&
              sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count) == 0 && flags[0] == 0x22);
    /* Misuse. */
    int spare = 0;
    CHECK(13, sceNpTrophyCreateHandle(0) == (int)0x80551604 && sceNpTrophyCreateHandle((int*)16) == (int)0x80551604);
    CHECK(14, sceNpTrophyCreateContext(&spare, -1, 0, 0) == (int)0x80551604 && sceNpTrophyCreateContext(&spare, 1, 1, 0) == (int)0x80551604 &&
              sceNpTrophyCreateContext(&spare, 1, 0, 1) == (int)0x80551604 && sceNpTrophyCreateContext(0, 1, 0, 0) == (int)0x80551604);
    CHECK(15, sceNpTrophyRegisterContext(context, handle, 1) == (int)0x80551604 && sceNpTrophyRegisterContext(9, handle, 0) == (int)0x80551609 &&
              sceNpTrophyRegisterContext(context, 16, 0) == (int)0x80551609);
    CHECK(16, sceNpTrophyGetTrophyUnlockState(context, handle, 0, &count) == (int)0x80551604 &&
              sceNpTrophyGetTrophyUnlockState(context, handle, flags, (u32*)16) == (int)0x80551604 &&
              sceNpTrophyUnlockTrophy(context, handle, 5, 0) == (int)0x80551604);
    CHECK(17, sceNpTrophyDestroyHandle(17) == (int)0x80551608 && sceNpTrophyDestroyHandle(0) == (int)0x80551608 &&
              sceNpTrophyDestroyContext(9) == (int)0x80551609 && sceNpTrophyDestroyContext(0) == (int)0x80551609);
    /* Sixteen handles and eight contexts, then none. */
    int created = 1;
    for (int i = 0; i < 15; ++i) if (sceNpTrophyCreateHandle(&spare) == 0) ++created;
    CHECK(18, created == 16 && spare == 16 && sceNpTrophyCreateHandle(&spare) == (int)0x80551605);
    int contexts = 1;
    for (int i = 0; i < 7; ++i) if (sceNpTrophyCreateContext(&spare, 2, 0, 0) == 0) ++contexts;
    CHECK(19, contexts == 8 && sceNpTrophyCreateContext(&spare, 2, 0, 0) == (int)0x80551605);
    CHECK(20, sceNpTrophyDestroyHandle(handle) == 0 && sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count) == (int)0x8055160F);
    kel_test_report(failures, 0);
    return 0;
}
)", trophy_identities());
    // The limit checks count from 1 because one handle and one context are still open: 15 more
    // handles make 16, and 7 more contexts make 8. The extra contexts belong to user 2 but are
    // never registered and unlock nothing, so the second run can still expect an empty state for
    // that user. The last check shows that destroying a handle also ends the registration made
    // with it.
    EXPECT_GUEST_PASSED(first);
    // The file name carries the user id, which keeps the state of user 1 apart from that of user
    // 2.
    std::ifstream in(dir.file("trophies/GAME00001-user1.bin"), std::ios::binary);
    // Stream buffer iterators copy raw bytes without skipping whitespace. If the file is absent
    // the string is empty and the comparison fails.
    const std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is given because the data holds zero bytes, and a string built from the literal
    // alone would stop after the first byte. The 16 bytes are the four words, low byte first: 22
    // 00 00 00 for 0x22, 00 01 00 00 for 0x100, then two empty words.
    EXPECT_EQ(state, std::string("\x22\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0", 16));

    // A new run has no open handles or contexts, so user 1's flags can only come from the file.
    // User 2 never unlocked anything and must read zeros, yet registers without error.
    const GuestRun second = run_service_guest(dir, std::string(trophy_imports) + R"(
int guest_main(void* p, void* e) {
    int handle = 0, other = 0;
    u32 flags[4] = {9, 9, 9, 9};
    u32 count = 0;
    const int context = open_context(1, &handle);
    CHECK(0, context > 0 && sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count) == 0 &&
             flags[0] == 0x22 && flags[1] == 0x100 && count == 5);
    const int stranger = open_context(2, &other);
    CHECK(1, stranger > 0 && sceNpTrophyGetTrophyUnlockState(stranger, other, flags, &count) == 0 && flags[0] == 0 && flags[1] == 0);
    kel_test_report(failures, 0);
    return 0;
}
)", trophy_identities());
    EXPECT_GUEST_PASSED(second);
}
