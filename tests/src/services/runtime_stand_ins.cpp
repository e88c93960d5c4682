// The services take symbol names and the guest errno word from the runtime. The tests name each
// import by its symbol ("scePthreadCondWait#libkernel#1#libkernel#257"), so the name is the
// identity up to its first '#'.
#include <string>

#include "services/runtime_seams.h"

extern "C" const char* runtime_api_name(const char* identity) {
    static thread_local std::string name;
    name = identity;
    name = name.substr(0, name.find('#'));
    return name.c_str();
}

extern "C" int* runtime_errno(void) {
    static thread_local int word = 0;
    return &word;
}
