#pragma once
// Libraries loaded on first use. The installer links libcurl, libssh and OpenSSL through jump
// tables of its own (cmake/lazy_library.cmake) instead of the dynamic loader, so a window that
// has not yet reached the network or the machines maps none of them and does not run their
// start-up code (libssh sets up OpenSSL as soon as it is loaded). The first call of a listed
// function loads its library and fills the whole table.
#include <cstdint>

namespace installer_commons::util::lazy_library {

// What the generated trampolines pass to the resolver; the layout is fixed by the generator.
struct Library {
    const char* soname;
    std::uintptr_t count;
    const char* const* names;
    void** table;
};

}  // namespace installer_commons::util::lazy_library

// Called by the trampolines only: loads `library` if it is not yet loaded and answers the
// address of its function `index`. A library or function that cannot be found ends the process
// with exit status 127 and a message naming it, as the dynamic loader would have at start.
extern "C" void* qv_lazy_resolve(const installer_commons::util::lazy_library::Library* library, std::uintptr_t index);
