/*
 * Reserves the output paths before work starts and writes each one only when its contents are
 * ready. The destructor removes every file that `reserve` created, unless `keep` cleared that
 * list. So the caller must call `keep` only after every write succeeded.
 */
#include "output_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

namespace vexa::cli {
namespace {

// `errno` 0 means the stream failed without a system reason, and the message then says so in
// general terms.
std::unexpected<Failure> cannot_write(const std::string& path, int error) {
    const std::string reason = error != 0 ? std::strerror(error) : "the write failed";
    return failed("cannot write " + path + ": " + reason);
}

}  // namespace

// Runs on every return from the owner's scope. After `keep()`, `created_` is empty and nothing is
// removed.
OutputFiles::~OutputFiles() {
    for (const std::string& path : created_) {
        std::remove(path.c_str());
    }
}

Outcome<void> OutputFiles::reserve(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    if (path == STANDARD_OUTPUT) {
        if (standard_output_) {
            return bad_usage("only one output can go to standard output (\"-\")");
        }
        standard_output_ = true;
        paths_.push_back(path);
        return {};
    }
    // Creating exclusively tells a new file, to remove on failure, from an existing one, which
    // stays as it is until its contents are ready.
    bool created = true;
    // `O_EXCL` fails with `EEXIST` on an existing file, which tells the two cases apart. A new
    // file gets mode 0666, less the process umask.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) {
        created = false;
        // Opening write-only without `O_TRUNC` proves the file can be written and leaves its
        // contents as they were.
        descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (descriptor < 0) {
        return cannot_write(path, errno);
    }
    ::close(descriptor);
    paths_.push_back(path);
    if (created) {
        created_.push_back(path);
    }
    return {};
}

Outcome<void> OutputFiles::write(const std::string& path,
                                 const std::function<void(std::ostream&)>& write) const {
    if (path == STANDARD_OUTPUT) {
        write(std::cout);
        if (!std::cout.flush()) {
            return failed("cannot write standard output");
        }
        return {};
    }
    // Cleared so that a stale `errno` from earlier calls is not reported as this stream's reason.
    errno = 0;
    // The file is truncated only now, after its contents were made.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        return cannot_write(path, errno);
    }
    write(file);
    file.close();
    // `close()` flushes the buffer, so a failed buffered write is caught here rather than ignored.
    if (!file) {
        return cannot_write(path, errno);
    }
    return {};
}

}  // namespace vexa::cli
