// Shared text: an immutable string that copies in constant time, for names that millions of
// records repeat (a kernel command's operation and role, and their copies in the lowered programs).
//
//   using namespace vexa::literals;
//   SharedText operation = "gemm_f16_init_small_rows"_static;   // borrows the literal, no copy
//   SharedText role = "head-" + std::to_string(head);           // owns one copy of the text
//   SharedText same = role;                                     // shares that copy
//   operation == "gemm_f16_init_small_rows"                     // true: compared by text
//
// Text given as a string, a view or a C string is copied once into a block that every copy shares;
// a string literal marked `_static` is borrowed and never copied. Both forms compare, order and
// hash by text alone.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace vexa {

class SharedText;

namespace literals {

// A string literal borrowed for the life of the program.
SharedText operator""_static(const char* text, std::size_t size);

}  // namespace literals

class SharedText {
  public:
    SharedText() = default;
    SharedText(std::string_view text);
    SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
    SharedText(const char* text) : SharedText(std::string_view(text)) {}

    std::string_view view() const { return {text_.get(), size_}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }

    const char* data() const { return text_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.view() == b.view();
    }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
        return a.view() <=> b.view();
    }

  private:
    friend SharedText literals::operator""_static(const char* text, std::size_t size);

    // Borrowed text keeps an empty owner: the pointer aliases static storage and counts nothing.
    std::shared_ptr<const char[]> text_;
    std::size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& os, const SharedText& text);

}  // namespace vexa

template <>
struct std::hash<vexa::SharedText> {
    std::size_t operator()(const vexa::SharedText& text) const noexcept {
        return std::hash<std::string_view>{}(text.view());
    }
};
