// A folder that files are created in by name, for the live bench's recordings: never through a
// link and never over a file that is there. On Linux every call works relative to the folder
// as it was opened (a descriptor of it), so that whatever is renamed, linked or swapped in its
// place later, nothing outside it is written; Windows has no such calls, and there the folder
// is its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace files {

class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Empty when the folder could be opened, else why not.
    std::string open(const std::filesystem::path& path);
    // The bytes this process may still write there; nullopt with `error` set when it cannot
    // be told.
    std::optional<std::uint64_t> freeBytes(std::string& error) const;
    // Removes NAME for a file that replaces it: only a file of its own (not a link, nor a file
    // with other names). True when it is gone (or was never there).
    bool removeForOverwrite(const std::string& name, std::string& error) const;
    // Writes `text` to NAME: to a new file beside it, then renamed into place, so that what is
    // at NAME (a link, even) is replaced and never written through.
    bool replaceWith(const std::string& name, const std::string& text, std::string& error) const;
    // Creates NAME, which must not exist: an open descriptor, or -1 with errno set.
    int createNew(const std::string& name) const;
    // The name a file just created (descriptor `fd`, NAME in the folder) is opened again by:
    // the descriptor itself where the system can (the same file whatever the folder's name for
    // it becomes), else its path.
    std::string reopenName(int fd, const std::string& name) const;
    static void closeFile(int fd);
    void remove(const std::string& name) const;

private:
    int fd_ = -1;                // Linux
    std::filesystem::path path_; // Windows
};

} // namespace files
