// The files a recording writes: WAV (WAVE_FORMAT_EXTENSIBLE, 24-bit signed PCM) that turns into
// RF64 before it would pass the 4 GiB a RIFF size field can hold, RF64 from the start, CSV, and
// the raw byte stream.
//
// The WAV header is written by this tool rather than by a library: the file must stay readable
// while it grows and after a crash or a full disk, so its sizes are rewritten as it goes; and it
// must switch from RIFF to RF64 at a size that tests can lower. The layout follows EBU Tech 3306:
// a JUNK chunk of the ds64 chunk's size sits before "fmt ", and becomes "ds64" when the file
// becomes RF64, so the samples never move.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace record {

enum class FileFormat { Wav, Rf64, Csv };

// A file written in order, with the sizes in its header rewritten in place. Failures are kept:
// after the first one every call returns false and error() says what failed.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open(const std::string& path);
    bool append(const void* data, std::size_t size);
    bool writeAt(std::uint64_t offset, const void* data, std::size_t size);
    // Pushes buffered bytes to the operating system.
    bool flush();
    // Cuts the file to `size` bytes (what was written last may have landed only in part).
    bool truncate(std::uint64_t size);
    // The file's length as the operating system has it.
    std::uint64_t systemSize();
    bool close();

    bool isOpen() const { return file_ != nullptr; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; } // bytes appended, as the writer sees it

private:
    bool fail(const char* what);

    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    std::uint64_t size_ = 0;
};

// Writes interleaved samples (sign-extended 24-bit codes) to one of the sample formats.
class SampleFile {
public:
    // RIFF sizes are 32 bits: a WAV file becomes RF64 before its data passes this.
    static constexpr std::uint64_t defaultRf64Threshold = 0xFFFFFFFFull - (1u << 20);

    SampleFile(FileFormat format, unsigned channels, std::uint32_t sampleRateHz,
               std::uint64_t rf64Threshold = defaultRf64Threshold);
    bool open(const std::string& path);
    // Appends whole frames of `channels` samples each.
    bool write(std::span<const std::int32_t> samples);
    // Makes the header describe everything written so far; the recorder calls it every second
    // or so, so that a file cut short stays readable.
    bool updateHeader();
    // Final header (after a failure: one that describes the samples that reached the disk).
    bool close();

    std::uint64_t framesWritten() const { return frames_; }
    bool isRf64() const { return rf64_; }
    const std::string& error() const { return file_.error(); }

private:
    bool writeHeader();
    bool writeSizes();

    FileFormat format_;
    unsigned channels_;
    std::uint32_t rateHz_;
    std::uint64_t rf64Threshold_;
    OutputFile file_;
    bool rf64_ = false;
    std::uint64_t frames_ = 0;
    std::uint64_t committed_ = 0; // CSV: bytes of the whole lines written
    std::string line_;
    std::string packed_;
};

} // namespace record
