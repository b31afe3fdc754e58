// The version of the vexa libraries and tools. The build reads the numbers from this file, so it is
// the one place they are set.
//
//   std::cout << vexa::VERSION_STRING;   // "0.1.0"
#pragma once

#include <string_view>

#define VEXA_VERSION_MAJOR 0
#define VEXA_VERSION_MINOR 1
#define VEXA_VERSION_PATCH 0

#define VEXA_VERSION_TEXT_(x) #x
#define VEXA_VERSION_TEXT(x) VEXA_VERSION_TEXT_(x)

namespace vexa {

inline constexpr int VERSION_MAJOR = VEXA_VERSION_MAJOR;
inline constexpr int VERSION_MINOR = VEXA_VERSION_MINOR;
inline constexpr int VERSION_PATCH = VEXA_VERSION_PATCH;
inline constexpr std::string_view VERSION_STRING =
    VEXA_VERSION_TEXT(VEXA_VERSION_MAJOR) "." VEXA_VERSION_TEXT(
        VEXA_VERSION_MINOR) "." VEXA_VERSION_TEXT(VEXA_VERSION_PATCH);

}  // namespace vexa
