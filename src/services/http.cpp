// SSL and HTTP without a network: contexts, templates, connections and requests are created and
// checked as on the console, and everything that would reach a server fails with "no network".
#include <cstdlib>
#include <cstring>

#include "host_lock.h"
#include "resolve.h"
#include "services/identity.h"
#include "service_resolvers.h"

namespace http {
namespace {

// Covers a bad id, an id of the wrong kind and a bad argument alike; the HTTP calls do not tell
// them apart.
constexpr std::int32_t INVALID = std::int32_t(0x80431016);
constexpr std::int32_t OUT_OF_MEMORY = std::int32_t(0x8043100C);
constexpr std::int32_t NO_NETWORK = std::int32_t(0x80431063);
constexpr std::int32_t SSL_BAD_SIZE = std::int32_t(0x80435022);
constexpr std::int32_t SSL_OUT_OF_MEMORY = std::int32_t(0x8043500C);

// Shared by all five kinds. Index 0 stays unused, so ids run from 1 to 511.
constexpr int OBJECTS = 512;
constexpr std::int32_t MAX_ARENA = 0x40000000;

// Values start at 1 because valid() takes 0 to mean any kind.
enum Kind : int { SSL_CONTEXT = 1, HTTP_CONTEXT = 2, TEMPLATE = 3, CONNECTION = 4, REQUEST = 5 };

// One row of the table, whose index is the object's id. `parent` is the id it was created from, 0
// for an SSL context; `arena` is owned by the row and null for templates, connections and
// requests.
struct Object {
    int active;
    int kind;
    std::int32_t parent;
    void* arena;
};

Object objects[OBJECTS];
// Ids are handed out once each, so a stale id never names a newer object.
std::int32_t next = 1;
// Guards `objects` and `next`: shared for lookups, exclusive for allocating and releasing.
HostLock lock;

// The new object's id, or 0 when every id has been used.
std::int32_t allocate(int kind, std::int32_t parent, void* arena) {
    host_lock(&lock);
    std::int32_t id = 0;
    // The test and the increment sit under one lock, so two threads cannot draw the same id. After
    // id 511 `next` is 512 and every later call answers 0, even if objects were released
    // meanwhile.
    if (next < OBJECTS) {
        id = next++;
        objects[id] = {1, kind, parent, arena};
    }
    host_unlock(&lock);
    return id;
}

// True when `id` names an active object, of `kind` unless it is 0.
bool valid(std::int32_t id, int kind = 0) {
    // Must come before the table is indexed. It also turns away error codes passed on as ids,
    // since those are negative.
    if (id < 1 || id >= OBJECTS) {
        return false;
    }
    // Callers get a yes or no rather than a pointer into the table, so none of them reads a row
    // outside the lock.
    host_lock_shared(&lock);
    const bool answer = objects[id].active && (kind == 0 || objects[id].kind == kind);
    host_unlock_shared(&lock);
    return answer;
}

// A context with an arena of `size` bytes; `failure` when the memory or the ids run out.
std::int32_t make_context(int kind, std::int32_t parent, std::int32_t size, std::int32_t failure) {
    void* arena = std::calloc(1, std::size_t(size));
    if (arena == nullptr) {
        return failure;
    }
    const std::int32_t id = allocate(kind, parent, arena);
    if (id == 0) {
        // No row took ownership of the arena, so it has to be freed here.
        std::free(arena);
        return failure;
    }
    return id;
}

// For kinds without an arena. The 0 from allocate() is turned into an error because a caller
// testing for negative codes would take it for a result.
std::int32_t make_object(int kind, std::int32_t parent) {
    const std::int32_t id = allocate(kind, parent, nullptr);
    return id == 0 ? OUT_OF_MEMORY : id;
}

// The lower bound also stops a negative size from becoming a huge std::size_t in make_context().
std::int32_t ssl_init(std::int32_t size) {
    if (size < 1 || size > MAX_ARENA) {
        return SSL_BAD_SIZE;
    }
    return make_context(SSL_CONTEXT, 0, size, SSL_OUT_OF_MEMORY);
}

// Serves every Term and Delete call. The row is emptied but `next` does not move back, so the id
// stays invalid for good and a second release answers INVALID.
std::int32_t release(std::int32_t id) {
    if (id < 1 || id >= OBJECTS) {
        return INVALID;
    }
    host_lock(&lock);
    if (!objects[id].active) {
        host_unlock(&lock);
        return INVALID;
    }
    // The arena is picked up and the row cleared under one lock, so of two racing calls only one
    // finds the object active and the arena is freed once.
    void* arena = objects[id].arena;
    objects[id] = {};
    host_unlock(&lock);
    // Null for objects from make_object(), which free() accepts.
    std::free(arena);
    return 0;
}

// Needs a live SSL context from ssl_init(), so SSL has to be initialised first. The first argument
// is ignored.
std::int32_t http_init(std::int32_t, std::int32_t ssl, std::int32_t size) {
    if (!valid(ssl, SSL_CONTEXT) || size < 1 || size > MAX_ARENA) {
        return INVALID;
    }
    return make_context(HTTP_CONTEXT, ssl, size, OUT_OF_MEMORY);
}

// The agent is only tested for null; neither it nor the version is kept.
std::int32_t create_template(std::int32_t context, const char* agent, std::int32_t version, std::int32_t) {
    if (!valid(context, HTTP_CONTEXT) || (version != 1 && version != 2) || agent == nullptr) {
        return INVALID;
    }
    return make_object(TEMPLATE, context);
}

std::int32_t create_connection(std::int32_t template_id, const char* url, std::int32_t) {
    if (!valid(template_id, TEMPLATE) || url == nullptr) {
        return INVALID;
    }
    return make_object(CONNECTION, template_id);
}

// Methods 0 to 7 are accepted. The URL is neither parsed nor stored, and the content length is
// ignored.
std::int32_t create_request(std::int32_t connection, std::int32_t method, const char* url, std::uint64_t) {
    if (!valid(connection, CONNECTION) || method < 0 || method > 7 || url == nullptr) {
        return INVALID;
    }
    return make_object(REQUEST, connection);
}

// The id is checked first, so a wrong handle is reported as INVALID and only a well-formed call
// gets NO_NETWORK. The request itself does not change.
std::int32_t send_request(std::int32_t request, const void*, std::uint64_t) {
    return valid(request, REQUEST) ? NO_NETWORK : INVALID;
}

std::int32_t read_data(std::int32_t request, void* data, std::uint64_t) {
    return valid(request, REQUEST) && data != nullptr ? NO_NETWORK : INVALID;
}

// `code` has to be non-null but is never written, as with the outputs of read_data() and
// response_headers().
std::int32_t status_code(std::int32_t request, std::int32_t* code) {
    return valid(request, REQUEST) && code != nullptr ? NO_NETWORK : INVALID;
}

std::int32_t response_headers(std::int32_t request, char** headers, std::uint64_t* size) {
    return valid(request, REQUEST) && headers != nullptr && size != nullptr ? NO_NETWORK : INVALID;
}

// The value is dropped. No kind is given to valid(), so a template, a connection and a request are
// all accepted.
std::int32_t timeout_setting(std::int32_t id, std::uint32_t) {
    return valid(id) ? 0 : INVALID;
}

std::int32_t chunked(std::int32_t id, std::int32_t) {
    return valid(id) ? 0 : INVALID;
}

std::int32_t add_header(std::int32_t request, const char* name, const char* value, std::int32_t) {
    return valid(request, REQUEST) && name != nullptr && value != nullptr ? 0 : INVALID;
}

// Succeeds only for the call that loads nothing: count 0 and three null pointers. Anything else is
// INVALID.
std::int32_t load_cert(std::int32_t context, std::int32_t count, const void* ca, const void* cert, const void* key) {
    return valid(context, HTTP_CONTEXT) && count == 0 && ca == nullptr && cert == nullptr && key == nullptr ? 0 : INVALID;
}

const Served ssl_functions[] = {
    SERVED_FUNCTION("sceSslInit", ssl_init),
    SERVED_FUNCTION("sceSslTerm", release),
};
const Served http_functions[] = {
    SERVED_FUNCTION("sceHttpInit", http_init),
    SERVED_FUNCTION("sceHttpTerm", release),
    SERVED_FUNCTION("sceHttpCreateTemplate", create_template),
    SERVED_FUNCTION("sceHttpDeleteTemplate", release),
    SERVED_FUNCTION("sceHttpCreateConnectionWithURL", create_connection),
    SERVED_FUNCTION("sceHttpDeleteConnection", release),
    SERVED_FUNCTION("sceHttpCreateRequestWithURL", create_request),
    SERVED_FUNCTION("sceHttpDeleteRequest", release),
    SERVED_FUNCTION("sceHttpSendRequest", send_request),
    SERVED_FUNCTION("sceHttpReadData", read_data),
    SERVED_FUNCTION("sceHttpGetStatusCode", status_code),
    SERVED_FUNCTION("sceHttpGetAllResponseHeaders", response_headers),
    SERVED_FUNCTION("sceHttpSetConnectTimeOut", timeout_setting),
    SERVED_FUNCTION("sceHttpSetRecvTimeOut", timeout_setting),
    SERVED_FUNCTION("sceHttpSetSendTimeOut", timeout_setting),
    SERVED_FUNCTION("sceHttpSetChunkedTransferEnabled", chunked),
    SERVED_FUNCTION("sceHttpAddRequestHeader", add_header),
    SERVED_FUNCTION("sceHttpsLoadCert", load_cert),
};

} // namespace
} // namespace http

// Tries the SSL library first and falls through to HTTP when that yields 0. The answer is 0 when
// neither library part is in the identity or the name is not in its table.
std::uint64_t http_resolve(const char* identity) {
    using namespace http;
    if (const std::uint64_t address = served_in_library(identity, "#libSceSsl#1#libSceSsl#257", ssl_functions)) {
        return address;
    }
    return served_in_library(identity, "#libSceHttp#1#libSceHttp#257", http_functions);
}
