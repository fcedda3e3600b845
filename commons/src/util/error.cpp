/*
 * Renders and compares chains of errors by following the cause pointers from the outermost error
 * to the innermost, which has none.
 */
#include "util/error.h"

#include <vector>

namespace installer_commons::util {

std::string Error::chain() const {
    std::string text = message_;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
        text += ": ";
        text += c->message_;
    }
    return text;
}

std::string Error::debug() const {
    std::string text = message_;
    std::vector<const Error*> causes;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) causes.push_back(c);
    if (causes.empty()) return text;
    text += "\n\nCaused by:";
    const bool numbered = causes.size() > 1;
    for (std::size_t i = 0; i < causes.size(); ++i) {
        std::string lead;
        if (numbered) {
            std::string n = std::to_string(i);
            // Right-aligns the number to five columns: cause 0 gets four blanks and "0: ", a lead
            // of seven characters, so further lines of its message start seven blanks in.
            lead = std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n + ": ";
        } else {
            lead = "    ";
        }
        const std::string indent(lead.size(), ' ');
        text += "\n" + lead;
        const std::string& m = causes[i]->message_;
        for (char ch : m) {
            text += ch;
            if (ch == '\n') text += indent;
        }
    }
    return text;
}

bool Error::operator==(const Error& other) const {
    if (message_ != other.message_) return false;
    // Where either chain ends, the two are equal only if both end here; otherwise the causes are
    // compared in turn by content.
    if (!cause_ || !other.cause_) return !cause_ && !other.cause_;
    return *cause_ == *other.cause_;
}

}  // namespace installer_commons::util
