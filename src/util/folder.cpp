/*
 * Creates, replaces and removes files by name inside one folder, once for Windows and once for
 * POSIX. On POSIX, open keeps a descriptor of the folder and the calls that take a name resolve it
 * against that descriptor; on Windows, open keeps the path and each call joins the name to it.
 * Either way open must succeed before the other calls. Replacing a file goes through createNew, a
 * write, a close and a rename, so NAME holds either its old content or the whole new text.
 */
#include "util/folder.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/utf8Names.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace files {

namespace {

// The process number keeps two programs writing the same name apart: "a.json" in process 42 gives
// ".a.json.42.tmp". Two calls for one name within a process share the temporary name, and the
// exclusive create lets only one of them have it at a time.
std::string temporaryName(const std::string& name) {
#if defined(_WIN32)
    const int pid = ::_getpid();
#else
    const int pid = static_cast<int>(::getpid());
#endif
    return "." + name + "." + std::to_string(pid) + ".tmp";
}

// One write call must take the whole text. A short count is a failure like -1, and the caller then
// drops the temporary file; an empty text succeeds with 0 == 0.
bool writeAll(int fd, const std::string& text) {
#if defined(_WIN32)
    return ::_write(fd, text.data(), static_cast<unsigned>(text.size())) ==
           static_cast<int>(text.size());
#else
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
#endif
}

} // namespace

bool Folder::replaceWith(const std::string& name, const std::string& text,
                         std::string& error) const {
    const std::string temporary = temporaryName(name);
    const int fd = createNew(temporary);
    if (fd < 0) {
        error = "cannot create " + name + ": " + std::strerror(errno);
        return false;
    }
    bool ok = writeAll(fd, text);
#if defined(_WIN32)
    // The close stands first in the condition so that it runs even after a failed write. It must
    // also precede the rename, because Windows does not rename a file that is still open this way.
    ok = ::_close(fd) == 0 && ok;
    std::error_code e;
    if (ok) {
        std::filesystem::rename(path_ / utf8::path(temporary), path_ / utf8::path(name), e);
    }
    if (!ok || e) {
        error = "cannot write " + name + ": " + (e ? e.message() : std::strerror(errno));
        remove(temporary);
        return false;
    }
#else
    ok = ::close(fd) == 0 && ok;
    // Both names are relative to the same descriptor, so the rename stays in the opened folder
    // even if its path now leads elsewhere.
    if (!ok || ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
        error = "cannot write " + name + ": " + std::strerror(errno);
        remove(temporary);
        return false;
    }
#endif
    return true;
}

#if defined(_WIN32)

Folder::~Folder() = default;

std::string Folder::open(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code e;
    const fs::file_status status = fs::status(path, e);
    // In the words Linux gives for the same folder.
    if (status.type() == fs::file_type::not_found) {
        return std::strerror(ENOENT);
    }
    if (e) {
        return e.message();
    }
    if (status.type() != fs::file_type::directory) {
        return std::strerror(ENOTDIR);
    }
    path_ = path;
    return {};
}

std::optional<std::uint64_t> Folder::freeBytes(std::string& error) const {
    std::error_code e;
    const std::filesystem::space_info space = std::filesystem::space(path_, e);
    if (e) {
        error = e.message();
        return std::nullopt;
    }
    return space.available;
}

bool Folder::removeForOverwrite(const std::string& name, std::string& error) const {
    namespace fs = std::filesystem;
    std::error_code e;
    const fs::path path = path_ / utf8::path(name);
    const fs::file_status status = fs::symlink_status(path, e);
    // Tested before the error code, which a missing name may set as well.
    if (status.type() == fs::file_type::not_found) {
        return true;
    }
    if (e) {
        return false;
    }
    if (status.type() != fs::file_type::regular || fs::hard_link_count(path, e) != 1) {
        error = "\"" + name + "\" is not a regular file of its own and is not replaced";
        return false;
    }
    // A false result without an error means that the file vanished since the check, which counts
    // as removed.
    if (!fs::remove(path, e) && e) {
        error = "cannot replace \"" + name + "\": " + e.message();
        return false;
    }
    return true;
}

int Folder::createNew(const std::string& name) const {
    // Binary mode keeps "\n" from being written as "\r\n".
    return ::_wopen((path_ / utf8::path(name)).c_str(),
                    _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

std::string Folder::reopenName(int /*fd*/, const std::string& name) const {
    return utf8::name(path_ / utf8::path(name));
}

void Folder::closeFile(int fd) {
    ::_close(fd);
}

void Folder::remove(const std::string& name) const {
    std::error_code e;
    std::filesystem::remove(path_ / utf8::path(name), e);
}

#else

// Never through a link, never over a file that is there.
constexpr int newFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

Folder::~Folder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string Folder::open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd_ < 0 ? std::strerror(errno) : std::string();
}

std::optional<std::uint64_t> Folder::freeBytes(std::string& error) const {
    struct statvfs fs {};
    if (::fstatvfs(fd_, &fs) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    // Widened before multiplying, so that the product is formed in 64 bits: 2000000 blocks of 4096
    // bytes are 8192000000 bytes, beyond 32 bits.
    return std::uint64_t{fs.f_bavail} * fs.f_frsize;
}

bool Folder::removeForOverwrite(const std::string& name, std::string& error) const {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        error = "\"" + name + "\" is not a regular file of its own and is not replaced";
        return false;
    }
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = "cannot replace \"" + name + "\": " + std::strerror(errno);
        return false;
    }
    return true;
}

int Folder::createNew(const std::string& name) const {
    return ::openat(fd_, name.c_str(), newFileFlags, 0644);
}

std::string Folder::reopenName(int fd, const std::string& /*name*/) const {
    // Valid only in this process and while `fd` stays open.
    return "/proc/self/fd/" + std::to_string(fd);
}

void Folder::closeFile(int fd) {
    ::close(fd);
}

void Folder::remove(const std::string& name) const {
    ::unlinkat(fd_, name.c_str(), 0);
}

#endif

} // namespace files
