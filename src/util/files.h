// Output files: where a name leads on the disk (to tell two names of one file apart before
// either is written), whether this process can really create it, and a small file written
// beside its place and renamed into it, so that a reader never finds it half written. Names
// are UTF-8 (utf8Names.h).
#pragma once

#include "util/utf8Names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace files {

// The file a name leads to, whether or not it exists yet: made absolute, links followed (a
// link whose target does not exist yet still names that target: writing through it creates
// it), "." and ".." and the folders' links resolved as far as they exist.
inline std::filesystem::path location(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code e;
    fs::path p = fs::absolute(utf8::path(name), e);
    if (e) {
        p = utf8::path(name);
    }
    // As far as a sane chain of links goes.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, e)); ++hops) {
        const fs::path target = fs::read_symlink(p, e);
        if (e) {
            break;
        }
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    fs::path canonical = fs::weakly_canonical(p, e);
    return e ? p.lexically_normal() : canonical;
}

// Whether two names are one file: the same location, or (hard links) the same device and inode.
inline bool sameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    if (location(a) == location(b)) {
        return true;
    }
    std::error_code ec;
    const fs::path pa = utf8::path(a);
    const fs::path pb = utf8::path(b);
    return fs::exists(pa, ec) && fs::exists(pb, ec) && fs::equivalent(pa, pb, ec);
}

// Empty when this process can create or replace the file (tried, not guessed from permission
// bits: root passes every permission check, yet cannot create a file in /proc); otherwise why
// not. A file the try creates is removed again; one that exists is left as it was.
inline std::string whyNotWritable(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path = utf8::path(name);
    if (name.empty()) {
        return "no file name";
    }
#if defined(_WIN32)
    // Names Windows would not keep as given: after a ':' comes a stream of the file before it
    // (a.wav:x is a hidden part of a.wav), and a name's trailing dots and spaces are dropped
    // (x.wav. is written as x.wav, its sidecar as x.wav..json, which no reader finds).
    const std::wstring last = path.filename().native();
    if (last.find(L':') != std::wstring::npos) {
        return "Windows takes what follows ':' for a stream of another file: choose a name "
               "without ':'";
    }
    if (!last.empty() && (last.back() == L'.' || last.back() == L' ')) {
        return "Windows drops a name's trailing dots and spaces: choose a name without them";
    }
#endif
    if (fs::is_directory(path, ec)) {
        return "it is a folder";
    }
    // A link to a file not there yet: writing through it creates its target, so that is what
    // is tried (creating the link's own name would find it taken).
    if (fs::is_symlink(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) {
        return whyNotWritable(utf8::name(location(name)));
    }
    const bool existed = fs::exists(path, ec);
    if (!existed) {
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        if (!fs::is_directory(folder, ec)) {
            return "there is no folder " + utf8::name(folder);
        }
    }
#if defined(_WIN32)
    std::FILE* file = utf8::openFile(name, existed ? "ab" : "wb");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    std::fclose(file);
#else
    if (existed && !fs::is_regular_file(path, ec)) {
        // A device or a pipe: opening it may wait for a reader or start a tape.
        return access(name.c_str(), W_OK) == 0 ? std::string() : std::strerror(errno);
    }
    const int fd = ::open(name.c_str(), existed ? O_WRONLY : O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
#endif
    if (!existed) {
        fs::remove(path, ec);
    }
    return {};
}

// The temporary name writeBesideAndRename writes under, in `name`'s folder.
inline std::filesystem::path besideName(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path target = fs::absolute(utf8::path(name)).lexically_normal();
#if defined(_WIN32)
    return target.parent_path() / ".adcboard-sidecar.tmp";
#else
    return target.parent_path() / (".adcboard-" + std::to_string(::getpid()) + ".tmp");
#endif
}

// Empty when writeBesideAndRename can make its temporary file in `name`'s folder (tried, and
// removed again): a file that can be rewritten in a folder that takes no new file passes
// whyNotWritable, yet cannot be replaced this way.
inline std::string whyNoFileBeside(const std::string& name) {
    const std::string temporary = utf8::name(besideName(name));
#if defined(_WIN32)
    std::FILE* file = utf8::openFile(temporary, "wb");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    std::fclose(file);
#else
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
#endif
    std::error_code ec;
    std::filesystem::remove(utf8::path(temporary), ec);
    return {};
}

// Writes `text` to a new file beside `name`, pushes it to the disk and renames it into place.
// A failure (a full disk, a folder that vanished) leaves no part-written file, and whatever
// `name` held before stays as it was; `why` then says what failed, in the system's words. The
// name itself is replaced, never followed: a link put there while a recording ran is replaced
// by the file, and what it pointed to is left alone. The temporary name is short, so that a
// name near the system's length limit still has room beside it.
inline bool writeBesideAndRename(const std::string& name, std::string_view text, std::string& why) {
    namespace fs = std::filesystem;
    const fs::path target = fs::absolute(utf8::path(name)).lexically_normal();
    const std::string temporary = utf8::name(besideName(name));
#if defined(_WIN32)
    std::FILE* file = utf8::openFile(temporary, "wb");
    if (file == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    errno = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
              std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
    int error = errno != 0 ? errno : ENOSPC;
    ok = std::fclose(file) == 0 && ok;
#else
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    bool ok = true;
    int error = 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        error = n == 0 ? ENOSPC : errno;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
#endif
    std::error_code ec;
    if (ok) {
        fs::rename(utf8::path(temporary), target, ec);
        if (!ec) {
            return true;
        }
        why = ec.message();
    } else {
        why = std::strerror(error);
    }
    fs::remove(utf8::path(temporary), ec);
    return false;
}

} // namespace files
