/*
 * Writes a growing sample file so that it can be read before it is finished. OutputFile appends
 * blocks, patches earlier bytes in place and keeps the first error. On top of it SampleFile turns
 * interleaved samples into packed 24-bit PCM behind a fixed 104-byte header, or into CSV lines.
 * frames_ and committed_ advance only after a whole block has been appended, so they mark the
 * point to cut back to after a failure. Call open() first, then write() with updateHeader() in
 * between, and finally SampleFile::close(): destruction alone closes the file without the final
 * padding, cut or sizes.
 */
#include "record/sampleFile.h"

#include "util/utf8Names.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace record {

namespace {

// Byte offsets of the header fields.
constexpr std::uint64_t riffSizeAt = 4;
// The chunk id sits at 12, its size at 16 and its 28-byte body at 20 to 47, so "fmt " starts at 48
// under either id.
constexpr std::uint64_t junkIdAt = 12;
constexpr std::uint64_t ds64RiffSizeAt = 20;
constexpr std::uint64_t ds64DataSizeAt = 28;
constexpr std::uint64_t ds64SampleCountAt = 36;
constexpr std::uint64_t dataSizeAt = 100;
constexpr std::uint64_t headerBytes = 104;
constexpr std::uint32_t ds64Bytes = 28; // three 64-bit sizes and an empty table
constexpr std::uint32_t bytesPerSample = 3;

// Stores the low byte first whatever the host's byte order, as RIFF fields require: 0x1234 becomes
// 34 12.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (unsigned i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Takes 64-bit offsets on Windows too, where the long of plain fseek has 32 bits and could not
// reach past 2 GiB.
int seek(std::FILE* file, std::uint64_t offset, int whence) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<long long>(offset), whence);
#else
    return fseeko(file, static_cast<off_t>(offset), whence);
#endif
}

} // namespace

// ---- OutputFile ----

OutputFile::~OutputFile() {
    close();
}

// Keeps only the first failure, so later errors during cleanup do not hide the cause. It reads
// errno, so call it before anything else can change that. Returning false lets callers write `ok
// || fail(...)`.
bool OutputFile::fail(const char* what) {
    if (error_.empty()) {
        error_ = std::string(what) + " " + path_ + ": " + std::strerror(errno);
    }
    return false;
}

bool OutputFile::open(const std::string& path) {
    path_ = path;
    file_ = utf8::openFile(path, "wb");
    if (file_ == nullptr) {
        return fail("cannot create");
    }
    // Unbuffered: the writers hand over large blocks, and after a failed write nothing is
    // left in a buffer to fail again when the header is rewritten.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    return true;
}

bool OutputFile::append(const void* data, std::size_t size) {
    if (file_ == nullptr || failed()) {
        return false;
    }
    errno = 0;
    const std::size_t written = std::fwrite(data, 1, size, file_);
    // Counts a partial block too, so after a failed write size_ may end in the middle of a frame
    // or line.
    size_ += written;
    if (written != size) {
        // A short write need not set errno; without this the message would end in the text for "no
        // error".
        if (errno == 0) {
            errno = ENOSPC;
        }
        return fail("cannot write");
    }
    return true;
}

// Does not test failed(), unlike append(): SampleFile::close() relies on this to correct the sizes
// after a failed write. The last seek returns to the end, otherwise the next append() would
// overwrite samples just behind the patched field.
bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (file_ == nullptr) {
        return false;
    }
    std::clearerr(file_);
    const bool ok = seek(file_, offset, SEEK_SET) == 0 &&
                    std::fwrite(data, 1, size, file_) == size && seek(file_, 0, SEEK_END) == 0;
    return ok || fail("cannot update the header of");
}

bool OutputFile::flush() {
    return file_ != nullptr && (std::fflush(file_) == 0 || fail("cannot write"));
}

bool OutputFile::truncate(std::uint64_t size) {
    if (file_ == nullptr) {
        return false;
    }
    // Whatever the stream still holds must go out before the cut, or it could land behind the new
    // end later.
    std::fflush(file_);
#if defined(_WIN32)
    const bool ok = _chsize_s(_fileno(file_), static_cast<long long>(size)) == 0;
#else
    const bool ok = ftruncate(fileno(file_), static_cast<off_t>(size)) == 0;
#endif
    if (ok) {
        size_ = size;
    }
    return ok || fail("cannot truncate");
}

std::uint64_t OutputFile::systemSize() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(utf8::path(path_), ec);
    // Falls back to the writer's own count when the length cannot be queried.
    return ec ? size_ : static_cast<std::uint64_t>(size);
}

bool OutputFile::close() {
    if (file_ == nullptr) {
        return !failed();
    }
    const bool ok = std::fclose(file_) == 0;
    // The stream is gone even when fclose reports an error, so the pointer is cleared either way
    // and a second close() does not touch it.
    file_ = nullptr;
    return (ok || fail("cannot close")) && !failed();
}

// ---- SampleFile ----

SampleFile::SampleFile(FileFormat format, unsigned channels, std::uint32_t sampleRateHz,
                       std::uint64_t rf64Threshold)
    : format_(format), channels_(channels), rateHz_(sampleRateHz), rf64Threshold_(rf64Threshold),
      rf64_(format == FileFormat::Rf64) {}

bool SampleFile::open(const std::string& path) {
    if (!file_.open(path)) {
        return false;
    }
    if (format_ == FileFormat::Csv) {
        std::string header = "sample";
        for (unsigned c = 0; c < channels_; ++c) {
            header += ",ch" + std::to_string(c);
        }
        header += '\n';
        const bool ok = file_.append(header.data(), header.size());
        // The column line counts as committed, so a failure in the first block of samples cuts
        // back to it and not to an empty file.
        committed_ = file_.size();
        return ok;
    }
    return writeHeader();
}

// Lays out the header with its sizes still zero, then has writeSizes() fill them in, so one
// function computes them for new, growing and finished files.
bool SampleFile::writeHeader() {
    std::array<std::uint8_t, headerBytes> h{};
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels_ * bytesPerSample);
    std::memcpy(h.data(), rf64_ ? "RF64" : "RIFF", 4);
    put32(h.data() + 4, 0);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + junkIdAt, rf64_ ? "ds64" : "JUNK", 4);
    put32(h.data() + 16, ds64Bytes);
    std::memcpy(h.data() + 48, "fmt ", 4);
    // The 40 bytes are 18 up to and including the extension's length field, plus the 22 that field
    // announces.
    put32(h.data() + 52, 40);
    std::uint8_t* f = h.data() + 56;
    put16(f + 0, 0xFFFE); // WAVE_FORMAT_EXTENSIBLE
    put16(f + 2, static_cast<std::uint16_t>(channels_));
    put32(f + 4, rateHz_);
    // Bytes per second: 8 channels make 24-byte frames, so 24414 Hz gives 585936.
    put32(f + 8, rateHz_ * blockAlign);
    put16(f + 12, blockAlign);
    put16(f + 14, 8 * bytesPerSample);
    put16(f + 16, 22);
    put16(f + 18, 8 * bytesPerSample); // all 24 bits valid
    put32(f + 20, 0);                  // no speaker positions: these are measurement channels
    // KSDATAFORMAT_SUBTYPE_PCM
    constexpr std::uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(f + 24, pcm, sizeof pcm);
    std::memcpy(h.data() + 96, "data", 4);
    if (!file_.append(h.data(), h.size())) {
        return false;
    }
    return writeSizes();
}

bool SampleFile::writeSizes() {
    // Derived from frames_ alone, so neither a partial block nor the pad byte counts as data. One
    // mono frame gives 3 data bytes and 1 pad byte, hence a RIFF size of 96 + 3 + 1 = 100, which
    // leaves out the first 8 bytes of the file.
    const std::uint64_t dataBytes = frames_ * channels_ * bytesPerSample;
    const std::uint64_t pad = dataBytes & 1;
    const std::uint64_t riffBytes = headerBytes - 8 + dataBytes + pad;
    if (rf64_) {
        std::uint8_t ds64[24];
        put64(ds64, riffBytes);
        put64(ds64 + (ds64DataSizeAt - ds64RiffSizeAt), dataBytes);
        put64(ds64 + (ds64SampleCountAt - ds64RiffSizeAt), frames_);
        std::uint8_t all32[4];
        put32(all32, 0xFFFFFFFF); // the sizes are in ds64
        return file_.writeAt(ds64RiffSizeAt, ds64, sizeof ds64) &&
               file_.writeAt(riffSizeAt, all32, 4) && file_.writeAt(dataSizeAt, all32, 4);
    }
    std::uint8_t riff[4];
    std::uint8_t data[4];
    put32(riff, static_cast<std::uint32_t>(riffBytes));
    put32(data, static_cast<std::uint32_t>(dataBytes));
    return file_.writeAt(riffSizeAt, riff, 4) && file_.writeAt(dataSizeAt, data, 4);
}

bool SampleFile::write(std::span<const std::int32_t> samples) {
    // Samples beyond the last whole frame are dropped: 10 samples on 8 channels write one frame
    // and ignore two. channels_ must not be zero.
    const std::size_t frames = samples.size() / channels_;
    if (frames == 0) {
        return !file_.failed();
    }
    if (format_ == FileFormat::Csv) {
        line_.clear();
        // Room for the comma, the 11 characters of the longest 32-bit value and the terminator.
        char number[16];
        for (std::size_t f = 0; f < frames; ++f) {
            line_ += std::to_string(frames_ + f);
            for (unsigned c = 0; c < channels_; ++c) {
                const int n = std::snprintf(number, sizeof number, ",%d",
                                            static_cast<int>(samples[f * channels_ + c]));
                line_.append(number, static_cast<std::size_t>(n));
            }
            line_ += '\n';
        }
        if (!file_.append(line_.data(), line_.size())) {
            return false;
        }
        frames_ += frames;
        committed_ = file_.size();
        return true;
    }
    const std::size_t bytes = frames * channels_ * bytesPerSample;
    // Tested before the block is appended, so the file is already RF64 when it crosses the
    // threshold. writeSizes() then still describes the earlier frames only.
    if (!rf64_ && headerBytes + (frames_ * channels_ * bytesPerSample) + bytes > rf64Threshold_) {
        // From here on the sizes do not fit 32 bits: the JUNK chunk becomes ds64.
        rf64_ = true;
        if (!file_.writeAt(0, "RF64", 4) || !file_.writeAt(junkIdAt, "ds64", 4) || !writeSizes()) {
            return false;
        }
    }
    packed_.resize(bytes);
    auto* out = reinterpret_cast<std::uint8_t*>(packed_.data());
    for (std::size_t i = 0; i < frames * channels_; ++i) {
        // Going through unsigned keeps the two's complement bits, and dropping the top byte loses
        // only the sign extension: -2 is 0xFFFFFFFE and is stored as FE FF FF.
        const auto v = static_cast<std::uint32_t>(samples[i]);
        out[3 * i] = static_cast<std::uint8_t>(v);
        out[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        out[3 * i + 2] = static_cast<std::uint8_t>(v >> 16);
    }
    const bool ok = file_.append(out, bytes);
    if (ok) {
        frames_ += frames;
    }
    return ok;
}

// CSV has no sizes to correct, so a flush is enough. After a failure the header is left for
// close(), which cuts the file first.
bool SampleFile::updateHeader() {
    if (format_ == FileFormat::Csv) {
        return file_.flush();
    }
    return !file_.failed() && writeSizes();
}

bool SampleFile::close() {
    if (!file_.isOpen()) {
        return !file_.failed();
    }
    if (format_ == FileFormat::Csv) {
        if (file_.failed()) {
            file_.truncate(committed_); // whole lines only
        }
    } else {
        if (file_.failed()) {
            // Keep the frames written whole; a block that reached the disk only in part goes.
            file_.truncate(headerBytes + frames_ * channels_ * bytesPerSample);
            writeSizes();
        } else {
            const std::uint64_t dataBytes = frames_ * channels_ * bytesPerSample;
            // RIFF chunks are padded to an even length. The pad follows the last sample and is not
            // counted in the data size, so nothing may be appended after it.
            if ((dataBytes & 1) != 0) {
                const std::uint8_t pad = 0;
                file_.append(&pad, 1);
            }
            writeSizes();
        }
    }
    // Still false after an earlier failure, even when the cut and the new sizes succeeded, because
    // the first error is kept.
    return file_.close();
}

} // namespace record
