/*
 * Turns a jump-table index into a function address, opening the shared library behind it when it
 * is first needed. qv_lazy_resolve takes one process-wide lock, searches the list of loaded
 * libraries, calls load if the library is not there, and then reads the address from the table.
 * load records a library only after its whole table is filled, and a failure on the way ends the
 * process.
 */
#include "util/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

QV_LOG_TARGET("installer_commons::util::lazy_library")

namespace installer_commons::util::lazy_library {
namespace {

std::mutex& load_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<const Library*>& loaded_libraries() {
    static std::vector<const Library*> libraries;
    return libraries;
}

// _Exit runs no exit handlers or static destructors, so the message is flushed by hand before it.
[[noreturn]] void cannot_load(const Library& library, const std::string& why) {
    QV_ERROR("cannot load {}: {}", library.soname, why);
    std::fprintf(stderr, "quorvane-installer: cannot load %s: %s\n", library.soname, why.c_str());
    std::fflush(stderr);
    std::_Exit(127);
}

void load(const Library& library, std::uintptr_t first_use) {
    void* handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        cannot_load(library, why != nullptr ? why : "unknown error");
    }
    // The addresses are collected here first, so the table stays untouched until every name has
    // been found.
    std::vector<void*> found(library.count);
    for (std::uintptr_t i = 0; i < library.count; ++i) {
        found[i] = dlsym(handle, library.names[i]);
        if (found[i] == nullptr) cannot_load(library, std::string("it has no function ") + library.names[i]);
    }
    // Each entry is one aligned word: a thread that reads it at the same time sees either the
    // resolver (and waits for the lock) or the function.
    for (std::uintptr_t i = 0; i < library.count; ++i) __atomic_store_n(&library.table[i], found[i], __ATOMIC_RELEASE);
    loaded_libraries().push_back(&library);
    QV_DEBUG("loaded {} on the first call of {}", library.soname, library.names[first_use]);
}

}  // namespace

}  // namespace installer_commons::util::lazy_library

extern "C" void* qv_lazy_resolve(const installer_commons::util::lazy_library::Library* library, std::uintptr_t index) {
    using namespace installer_commons::util::lazy_library;
    std::lock_guard lock(load_mutex());
    bool done = false;
    // Libraries are told apart by the address of their descriptor, not by soname. A thread that
    // waited for the lock while another loaded the same library finds it here and skips the load.
    for (const Library* l : loaded_libraries()) done = done || l == library;
    if (!done) load(*library, index);
    return __atomic_load_n(&library->table[index], __ATOMIC_ACQUIRE);
}
