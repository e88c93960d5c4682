// The offline network, NP manager, SSL and HTTP answers: a console that is signed out and not
// connected.
#include <gtest/gtest.h>

#include "guest_fixture.h"

namespace {

// Maps every import declared in network_imports to its identity in the library that provides it. A
// new extern there needs its name added here under the right library, or the guest is built as if
// the symbol came from libkernel. kel_test_report is left out for that reason: the prelude
// declares it and it is looked up without a library.
Identities network_identities() {
    Identities ids;
    // Adjacent string literals are joined before the list is split at whitespace, so each piece
    // but the last must end in a space; without it two names would run together into one. The
    // module is not given and so defaults to the library.
    add_identities(ids, "libSceNet",
                   "sceNetInit sceNetTerm sceNetErrnoLoc sceNetHtons sceNetNtohs sceNetInetNtop sceNetInetPton "
                   "sceNetPoolCreate sceNetPoolDestroy");
    add_identities(ids, "libSceNpManager",
                   "sceNpSetNpTitleId sceNpGetState sceNpSetContentRestriction sceNpGetOnlineId sceNpGetAccountIdA "
                   "sceNpRegisterStateCallbackA sceNpRegisterGamePresenceCallbackA sceNpCheckCallback "
                   "sceNpCreateAsyncRequest sceNpCheckNpAvailabilityA sceNpPollAsync sceNpDeleteRequest");
    add_identities(ids, "libSceSsl", "sceSslInit sceSslTerm");
    // sceHttpsLoadCert belongs to this library as well, despite its different prefix, while the
    // two SSL calls are listed under a library of their own.
    add_identities(ids, "libSceHttp",
                   "sceHttpInit sceHttpTerm sceHttpCreateTemplate sceHttpDeleteTemplate sceHttpCreateConnectionWithURL "
                   "sceHttpCreateRequestWithURL sceHttpDeleteRequest sceHttpSendRequest sceHttpReadData "
                   "sceHttpGetStatusCode sceHttpGetAllResponseHeaders sceHttpSetConnectTimeOut "
                   "sceHttpSetChunkedTransferEnabled sceHttpAddRequestHeader sceHttpsLoadCert");
    return ids;
}

// C declarations placed between the prelude and each test's guest code, using the prelude's
// integer types. Restriction has to keep its layout: 8 bytes of size, 1 of age, 3 of padding and 4
// of count put the pointer at offset 16 and make 24 bytes in all, which is the size the guest
// writes into the first field. Callbacks are passed as plain void pointers, so the compiler does
// not check their signatures.
const char network_imports[] = R"(
extern int sceNetInit(void);
extern int sceNetTerm(void);
extern int* sceNetErrnoLoc(void);
extern u16 sceNetHtons(u16 value);
extern u16 sceNetNtohs(u16 value);
extern const char* sceNetInetNtop(int family, const void* source, char* destination, u32 size);
extern int sceNetInetPton(int family, const char* source, void* destination);
extern int sceNetPoolCreate(const char* name, int size, int flags);
extern int sceNetPoolDestroy(int id);
struct Restriction { u64 size; signed char default_age; u8 padding[3]; u32 count; const void* entries; };
extern int sceNpSetNpTitleId(const void* title, const void* secret);
extern int sceNpGetState(int user, int* state);
extern int sceNpSetContentRestriction(const struct Restriction* restriction);
extern int sceNpGetOnlineId(int user, void* out);
extern int sceNpGetAccountIdA(int user, void* out);
extern int sceNpRegisterStateCallbackA(void* fn, void* data);
extern int sceNpRegisterGamePresenceCallbackA(void* fn, void* data);
extern int sceNpCheckCallback(void);
extern int sceNpCreateAsyncRequest(const u64* parameter);
extern int sceNpCheckNpAvailabilityA(int request, int user);
extern int sceNpPollAsync(int request, int* result);
extern int sceNpDeleteRequest(int request);
extern int sceSslInit(int size);
extern int sceSslTerm(int id);
extern int sceHttpInit(int net, int ssl, int size);
extern int sceHttpTerm(int id);
extern int sceHttpCreateTemplate(int context, const char* agent, int version, int proxy);
extern int sceHttpDeleteTemplate(int id);
extern int sceHttpCreateConnectionWithURL(int template_id, const char* url, int keep_alive);
extern int sceHttpCreateRequestWithURL(int connection, int method, const char* url, u64 length);
extern int sceHttpDeleteRequest(int id);
extern int sceHttpSendRequest(int request, const void* data, u64 size);
extern int sceHttpReadData(int request, void* data, u64 size);
extern int sceHttpGetStatusCode(int request, int* code);
extern int sceHttpGetAllResponseHeaders(int request, char** headers, u64* size);
extern int sceHttpSetConnectTimeOut(int id, u32 microseconds);
extern int sceHttpSetChunkedTransferEnabled(int id, int enabled);
extern int sceHttpAddRequestHeader(int request, const char* name, const char* value, int mode);
extern int sceHttpsLoadCert(int context, int count, const void* ca, const void* cert, const void* key);
)";

} // namespace

// Byte order, address texts with the network errno, and pools.
TEST(OfflineNetwork, NetLibrary) {
    // Every test starts its own probe process in its own folder, so ids and callback slots begin
    // afresh, and the guests can compare them with exact numbers such as a first pool id of 1.
    ScratchDir dir;
    const GuestRun run = run_service_guest(dir, std::string(network_imports) + R"(
int guest_main(void* p, void* e) {
    CHECK(0, sceNetInit() == 0 && sceNetHtons(0x1234) == 0x3412 && sceNetNtohs(0xABCD) == 0xCDAB);
    u8 v6[16];
    fill(v6, 0xee, 16);
    CHECK(1, sceNetInetPton(28, "::1", v6) == 1 && v6[0] == 0 && v6[14] == 0 && v6[15] == 1);
    int* error = sceNetErrnoLoc();
    *error = 0;
    CHECK(2, sceNetInetPton(7, "::1", v6) == -1 && *error == 22);
    u8 v4[4];
    *error = 0;
    CHECK(3, sceNetInetPton(2, "10.1.2.3", v4) == 1 && v4[0] == 10 && v4[3] == 3 && sceNetInetPton(2, "ten", v4) == 0 && *error == 0);
    CHECK(4, sceNetInetPton(2, 0, v4) == -1 && sceNetInetPton(2, "1.2.3.4", (void*)16) == -1 && *error == 22);
    char text[64];
    *error = 0;
    CHECK(5, sceNetInetNtop(2, v4, text, sizeof(text)) == text && same(text, "10.1.2.3", 9) && *error == 0);
    CHECK(6, sceNetInetNtop(28, v6, text, sizeof(text)) == text && same(text, "::1", 4));
    CHECK(7, sceNetInetNtop(2, v4, text, 4) == 0 && *error == 22);
    *error = 0;
    CHECK(8, sceNetInetNtop(5, v4, text, 64) == 0 && *error == 22);
    *error = 0;
    CHECK(9, sceNetInetNtop(2, v4, text, 0) == 0 && *error == 22 && sceNetInetNtop(2, 0, text, 64) == 0);
    int first = sceNetPoolCreate("pool", 4096, 0);
    CHECK(10, first == 1 && sceNetPoolCreate("pool", 4096, 0) == 2);
    CHECK(11, sceNetPoolCreate(0, 4096, 0) == (int)0x80410116 && sceNetPoolCreate("pool", 0, 0) == (int)0x80410116);
    CHECK(12, sceNetPoolDestroy(first) == 0 && sceNetPoolDestroy(first) == (int)0x80410116 &&
              sceNetPoolDestroy(129) == (int)0x80410116 && sceNetPoolCreate("pool", 16, 0) == 1);
    CHECK(13, sceNetTerm() == 0);
    kel_test_report(failures, 0);
    return 0;
}
)", network_identities());
    // A failed CHECK(n) shows as bit n of the printed mask, so a mask of 0x1000 points to check
    // 12. The detail is 0 in this guest and adds nothing.
    EXPECT_GUEST_PASSED(run);
}

// Signed out: identities, state callbacks that run once, asynchronous requests that complete with
// the signed-out code.
TEST(OfflineNetwork, NpManagerIsSignedOut) {
    // Registering a callback does not call it; sceNpCheckCallback does, once for each
    // registration. The first check brings calls to 1 and a second leaves it there. Seven more
    // registrations get ids 2 to 8 and fill the eight slots, the ninth is refused, and the next
    // check adds seven for a total of 8. Presence callbacks are numbered separately, from 1 again,
    // and are not run by that check, which matters here because on_state is registered for both.
    ScratchDir dir;
    // The restriction checks spoil one field at a time and restore it before the next, so each
    // refusal has a single cause. A request goes through states: polling a new one gives
    // 0x80550015, and once availability has been asked for, the poll returns 0 and puts the
    // signed-out code 0x80550006 in the result. Request numbers are reused after deletion, so 128
    // of them run from 0x20000001 to 0x20000080 and the next is refused; 0x20000081 is just past
    // the range. The loop sets parameter[0] back to 24, the size in bytes, because check 18 left
    // 16 there.
    const GuestRun run = run_service_guest(dir, std::string(network_imports) + R"(
static int calls;
static int seen_user = -1, seen_state = -1;
static void* seen_data;
static void on_state(int user, int state, void* data) { ++calls; seen_user = user; seen_state = state; seen_data = data; }
int guest_main(void* p, void* e) {
    int state = 5;
    char id[64];
    CHECK(0, sceNpSetNpTitleId("title", "secret") == 0 && sceNpSetNpTitleId(0, "secret") == (int)0x80550003);
    CHECK(1, sceNpGetState(1, &state) == 0 && state == 0 && sceNpGetState(-1, &state) == (int)0x80550003 &&
             sceNpGetState(1, (int*)16) == (int)0x80550003);
    CHECK(2, sceNpGetOnlineId(1, id) == (int)0x80550006 && sceNpGetAccountIdA(1, id) == (int)0x80550006 &&
             sceNpGetOnlineId(-1, id) == (int)0x80550003 && sceNpGetOnlineId(1, 0) == (int)0x80550003);
    u64 entries[2] = {1, 2};
    struct Restriction r = {24, 12, {0}, 2, entries};
    CHECK(3, sceNpSetContentRestriction(&r) == 0);
    r.count = 257;
    CHECK(4, sceNpSetContentRestriction(&r) == (int)0x80550003);
    r.count = 1; r.entries = 0;
    CHECK(5, sceNpSetContentRestriction(&r) == (int)0x80550003 && sceNpSetContentRestriction(0) == (int)0x80550003);
    r.entries = entries; r.size = 16;
    CHECK(6, sceNpSetContentRestriction(&r) == (int)0x80550003);
    r.size = 24; r.default_age = -1;
    CHECK(7, sceNpSetContentRestriction(&r) == (int)0x80550003);

    CHECK(8, sceNpRegisterStateCallbackA(on_state, &calls) == 1 && sceNpRegisterStateCallbackA(0, 0) == (int)0x80550003);
    CHECK(9, calls == 0 && sceNpCheckCallback() == 0 && calls == 1 && seen_user == 1 && seen_state == 0 && seen_data == &calls);
    CHECK(10, sceNpCheckCallback() == 0 && calls == 1);
    int slots = 1;
    for (int i = 0; i < 7; ++i) if (sceNpRegisterStateCallbackA(on_state, 0) == i + 2) ++slots;
    CHECK(11, slots == 8 && sceNpRegisterStateCallbackA(on_state, 0) == (int)0x80550008);
    CHECK(12, sceNpCheckCallback() == 0 && calls == 8);
    CHECK(13, sceNpRegisterGamePresenceCallbackA(on_state, 0) == 1 && sceNpRegisterGamePresenceCallbackA(0, 0) == (int)0x80550003);
    CHECK(14, sceNpCheckCallback() == 0 && calls == 8);

    u64 parameter[3] = {24, 0, 0};
    const int request = sceNpCreateAsyncRequest(parameter);
    int result = 0;
    CHECK(15, request == 0x20000001 && sceNpPollAsync(request, &result) == (int)0x80550015);
    CHECK(16, sceNpCheckNpAvailabilityA(request, 1) == 0 && sceNpPollAsync(request, &result) == 0 && result == (int)0x80550006);
    CHECK(17, sceNpCheckNpAvailabilityA(request, -1) == (int)0x80550003 && sceNpCheckNpAvailabilityA(0x20000081, 1) == (int)0x80550014 &&
              sceNpPollAsync(request, 0) == (int)0x80550003 && sceNpPollAsync(0x20000002, &result) == (int)0x80550014);
    parameter[0] = 16;
    CHECK(18, sceNpCreateAsyncRequest(parameter) == (int)0x80550011 && sceNpCreateAsyncRequest(0) == (int)0x80550003);
    CHECK(19, sceNpDeleteRequest(request) == 0 && sceNpDeleteRequest(request) == (int)0x80550014 &&
              sceNpPollAsync(request, &result) == (int)0x80550014 && sceNpDeleteRequest(5) == (int)0x80550014);
    int made = 0;
    for (int i = 0; i < 128; ++i) if (sceNpCreateAsyncRequest((parameter[0] = 24, parameter)) == 0x20000001 + i) ++made;
    CHECK(20, made == 128 && sceNpCreateAsyncRequest(parameter) == (int)0x80550013);
    kel_test_report(failures, 0);
    return 0;
}
)", network_identities());
    // The guest leaves all 128 requests and its callbacks in place; they end with the probe
    // process, so the other tests are not affected.
    EXPECT_GUEST_PASSED(run);
}

// The HTTP chain builds and validates, sending fails without a network, and ids are never reused.
TEST(OfflineNetwork, HttpChainFailsOnlyAtTheNetwork) {
    // SSL contexts, HTTP contexts, templates, connections and requests share one series of ids,
    // which is why the chain comes out as 1 to 5. Each call also checks the kind of the id it is
    // given: a connection passed where a request is expected gives 0x80431016. Bad arguments give
    // that code even on a valid request, so a null buffer is not reported as the network failure
    // 0x80431063.
    ScratchDir dir;
    // The loop starts from the 5 objects of the chain and deletes each new request at once. It
    // still stops succeeding at 511, so 506 of its 600 attempts work and the rest fail, because
    // deletion does not give an id back. The total also shows that the refused calls of checks 5
    // and 6 used up no ids. After that every kind of object is refused, with 0x8043100C from HTTP
    // and 0x8043500C from SSL. Closing the existing objects still works, and closing the SSL
    // context twice gives the HTTP code 0x80431016.
    const GuestRun run = run_service_guest(dir, std::string(network_imports) + R"(
int guest_main(void* p, void* e) {
    const int ssl = sceSslInit(0x10000);
    const int context = sceHttpInit(1, ssl, 0x10000);
    const int tmpl = sceHttpCreateTemplate(context, "agent", 2, 0);
    const int connection = sceHttpCreateConnectionWithURL(tmpl, "http://example.invalid/", 1);
    const int request = sceHttpCreateRequestWithURL(connection, 0, "http://example.invalid/x", 0);
    CHECK(0, ssl == 1 && context == 2 && tmpl == 3 && connection == 4 && request == 5);
    char data[16];
    int code = 0;
    char* headers = 0;
    u64 size = 0;
    CHECK(1, sceHttpSendRequest(request, 0, 0) == (int)0x80431063 && sceHttpReadData(request, data, 16) == (int)0x80431063 &&
             sceHttpGetStatusCode(request, &code) == (int)0x80431063 &&
             sceHttpGetAllResponseHeaders(request, &headers, &size) == (int)0x80431063);
    CHECK(2, sceHttpSendRequest(connection, 0, 0) == (int)0x80431016 && sceHttpReadData(request, 0, 16) == (int)0x80431016 &&
             sceHttpGetStatusCode(request, 0) == (int)0x80431016 && sceHttpGetAllResponseHeaders(request, 0, &size) == (int)0x80431016);
    CHECK(3, sceHttpSetConnectTimeOut(tmpl, 5) == 0 && sceHttpSetChunkedTransferEnabled(request, 1) == 0 &&
             sceHttpSetConnectTimeOut(99, 5) == (int)0x80431016 && sceHttpAddRequestHeader(request, "A", "b", 0) == 0 &&
             sceHttpAddRequestHeader(connection, "A", "b", 0) == (int)0x80431016 && sceHttpAddRequestHeader(request, 0, "b", 0) == (int)0x80431016);
    CHECK(4, sceHttpsLoadCert(context, 0, 0, 0, 0) == 0 && sceHttpsLoadCert(context, 1, 0, 0, 0) == (int)0x80431016 &&
             sceHttpsLoadCert(ssl, 0, 0, 0, 0) == (int)0x80431016);
    CHECK(5, sceSslInit(0) == (int)0x80435022 && sceSslInit(0x40000001) == (int)0x80435022 &&
             sceHttpInit(1, context, 16) == (int)0x80431016 && sceHttpInit(1, ssl, 0) == (int)0x80431016);
    CHECK(6, sceHttpCreateTemplate(context, 0, 2, 0) == (int)0x80431016 && sceHttpCreateTemplate(context, "a", 3, 0) == (int)0x80431016 &&
             sceHttpCreateConnectionWithURL(context, "u", 1) == (int)0x80431016 &&
             sceHttpCreateRequestWithURL(connection, 8, "u", 0) == (int)0x80431016);
    CHECK(7, sceHttpDeleteRequest(request) == 0 && sceHttpDeleteRequest(request) == (int)0x80431016 &&
             sceHttpSendRequest(request, 0, 0) == (int)0x80431016 && sceHttpDeleteTemplate(512) == (int)0x80431016);
    /* 511 objects over the whole run, whatever was released. */
    int made = 5;
    for (int i = 0; i < 600; ++i) {
        const int id = sceHttpCreateRequestWithURL(connection, 1, "u", 0);
        if (id > 0) { ++made; sceHttpDeleteRequest(id); }
    }
    CHECK(8, made == 511 && sceHttpCreateRequestWithURL(connection, 1, "u", 0) == (int)0x8043100C &&
             sceSslInit(16) == (int)0x8043500C && sceHttpInit(1, ssl, 16) == (int)0x8043100C);
    CHECK(9, sceHttpTerm(context) == 0 && sceSslTerm(ssl) == 0 && sceSslTerm(ssl) == (int)0x80431016);
    kel_test_report(failures, 0);
    return 0;
}
)", network_identities());
    // The first chain check compares exact ids and the later checks use those ids, so if bit 0 is
    // set, the other bits may only be consequences of it.
    EXPECT_GUEST_PASSED(run);
}
