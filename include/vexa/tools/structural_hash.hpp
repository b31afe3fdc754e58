// A hash of what is written to a stream, for checking that two runs or two builds produced equal
// records without holding their dumps: 64-bit FNV-1a over the bytes of the records' structural
// dumps (their `operator<<` forms).
//
//   tools::StructuralHasher hasher;
//   hasher.stream() << schedule;
//   std::uint64_t hash = hasher.hash();
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>

namespace vexa::tools {

class StructuralHasher {
  public:
    StructuralHasher() = default;
    StructuralHasher(const StructuralHasher&) = delete;
    StructuralHasher& operator=(const StructuralHasher&) = delete;

    std::ostream& stream() { return stream_; }
    // The hash of every byte written so far.
    std::uint64_t hash();

  private:
    class Buffer : public std::streambuf {
      public:
        std::uint64_t hash() const { return hash_; }

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

      private:
        void add(unsigned char byte) { hash_ = (hash_ ^ byte) * 0x100000001b3; }

        std::uint64_t hash_ = 0xcbf29ce484222325;
    };

    Buffer buffer_;
    std::ostream stream_{&buffer_};
};

}  // namespace vexa::tools
