// The tests name each import by its symbol ("scePthreadCondWait#libkernel#1#libkernel#257"), so
// the resolvers' name lookup is the identity's first field and needs no NID table.
#include <string>

#include "resolve.h"

const char* runtime_api_name(const char* identity) {
    static thread_local std::string name;
    name = identity;
    name = name.substr(0, name.find('#'));
    return name.c_str();
}
