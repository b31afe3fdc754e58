/*
 * Hashes the bytes written to a stream: the stream's buffer passes each character, alone or in a
 * run, to `add`, and `hash` flushes the stream before reading the result.
 */
#include "vexa/tools/structural_hash.hpp"

namespace vexa::tools {

std::uint64_t StructuralHasher::hash() {
    stream_.flush();
    return buffer_.hash();
}

StructuralHasher::Buffer::int_type StructuralHasher::Buffer::overflow(int_type c) {
    if (c != traits_type::eof()) {
        add(static_cast<unsigned char>(c));
    }
    return traits_type::not_eof(c);
}

std::streamsize StructuralHasher::Buffer::xsputn(const char* s, std::streamsize n) {
    for (std::streamsize i = 0; i < n; ++i) {
        add(static_cast<unsigned char>(s[i]));
    }
    return n;
}

}  // namespace vexa::tools
