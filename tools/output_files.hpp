// The files a command writes. Each is opened (and created if absent) before any work starts, so a
// path that cannot be written fails at once with the system's reason rather than after a long
// compile; it is truncated and written only when its contents are ready. A file the command
// created is removed again unless the command succeeds, so a failed run leaves nothing behind.
// "-" names standard output.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"

namespace vexa::cli {

inline constexpr std::string_view STANDARD_OUTPUT = "-";

class OutputFiles {
  public:
    OutputFiles() = default;
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;
    ~OutputFiles();

    // Checks that `path` (if not empty) can be written, without changing an existing file.
    // Standard output may be named once.
    Outcome<void> reserve(const std::string& path);
    // Whether any output was reserved.
    bool reserved() const { return !paths_.empty(); }
    bool writes_standard_output() const { return standard_output_; }

    // Replaces the contents of a reserved `path` by what `write` puts in the stream.
    Outcome<void> write(const std::string& path,
                        const std::function<void(std::ostream&)>& write) const;

    // The command succeeded: the files stay.
    void keep() { created_.clear(); }

  private:
    std::vector<std::string> paths_;
    // Those of `paths_` this command created.
    std::vector<std::string> created_;
    bool standard_output_ = false;
};

}  // namespace vexa::cli
