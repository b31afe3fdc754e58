/*
 * Holds text in a reference-counted character block, so copies share one buffer. The constructor
 * copies the characters into a new block, while the _static literal points at the string literal
 * without allocating or owning it.
 */
#include "vexa/schedule/shared_text.hpp"

#include <cstring>

namespace vexa {

SharedText::SharedText(std::string_view text) : size_(text.size()) {
    // Empty text allocates nothing and leaves the block unset with size zero.
    if (text.empty()) {
        return;
    }
    std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    text_ = std::move(block);
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) {
    return os << text.view();
}

namespace literals {

SharedText operator""_static(const char* text, std::size_t size) {
    SharedText borrowed;
    // An empty owner with the aliasing constructor gives a pointer that frees nothing; the
    // literal's static storage keeps it valid.
    borrowed.text_ = std::shared_ptr<const char[]>(std::shared_ptr<void>(), text);
    borrowed.size_ = size;
    return borrowed;
}

}  // namespace literals

}  // namespace vexa
