/*
 * Keeps secret bytes in a heap buffer of exactly their size, so that replacing or releasing them
 * goes through clear(), which zeroes before freeing. Copies get their own buffer through assign();
 * moves hand over the pointer and leave the source empty, so no second copy arises. An empty
 * secret is a null pointer with size 0.
 */
#include "util/secret.h"

#include <cstring>

#include <string.h>

namespace installer_commons::util {

SecretString::SecretString(std::string_view text) { assign(text); }
SecretString::SecretString(const SecretString& other) { assign(other.expose()); }
SecretString::SecretString(SecretString&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}
SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) assign(other.expose());
    return *this;
}
SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}
SecretString::~SecretString() { clear(); }

void SecretString::clear() {
    if (data_ != nullptr) {
        // A plain memset just before delete[] could be optimized away; explicit_bzero is not.
        explicit_bzero(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

void SecretString::assign(std::string_view text) {
    char* fresh = nullptr;
    if (!text.empty()) {
        // The copy is made before clear(), so text may view this object's own buffer, and a failed
        // allocation leaves the old value intact.
        fresh = new char[text.size()];
        std::memcpy(fresh, text.data(), text.size());
    }
    clear();
    data_ = fresh;
    size_ = text.size();
}

void wipe(std::string& text) {
    // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
}

}  // namespace installer_commons::util
