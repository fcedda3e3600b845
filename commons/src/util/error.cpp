#include "util/error.h"

namespace installer_commons::util {

std::string Error::chain() const {
    std::string text = message_;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
        text += ": ";
        text += c->message_;
    }
    return text;
}

bool Error::operator==(const Error& other) const {
    if (message_ != other.message_) return false;
    if (!cause_ || !other.cause_) return !cause_ && !other.cause_;
    return *cause_ == *other.cause_;
}

}  // namespace installer_commons::util
