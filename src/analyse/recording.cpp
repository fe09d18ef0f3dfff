#include "analyse/recording.h"

#include "analyse/bigBuffer.h"
#include "analyse/periodogram.h"
#include "util/utf8Names.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace analyse {

// Holds the libsndfile handle with what it depends on. The virtual I/O callbacks get this object's
// address as their user pointer, so it must stay at one address while the handle is open; the
// unique_ptr sees to that. The destructor body closes the handle before the members go, so `bytes`
// is still there if libsndfile calls back while closing.
struct Recording::File {
    SNDFILE* handle = nullptr;
    SF_INFO info{};
    // A recording in memory, read through libsndfile's virtual I/O.
    std::vector<unsigned char> bytes;
    // Offset of the next virtual read in `bytes`. The seek callback keeps it within 0 ..
    // bytes.size(), and a read moves it by no more than what is left.
    sf_count_t position = 0;
    ~File() {
        if (handle != nullptr) {
            sf_close(handle);
        }
    }
};

namespace {

// The format word holds container and encoding together, so the mask must come off before
// comparing. Signed and unsigned 8-bit share one name.
std::string describeFormat(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return "8-bit PCM";
    case SF_FORMAT_PCM_16:
        return "16-bit PCM";
    case SF_FORMAT_PCM_24:
        return "24-bit PCM";
    case SF_FORMAT_PCM_32:
        return "32-bit PCM";
    case SF_FORMAT_FLOAT:
        return "32-bit float";
    case SF_FORMAT_DOUBLE:
        return "64-bit float";
    default:
        return "compressed or other encoding";
    }
}

// Looks at the container bits of the same word; a file that libsndfile opens in another container
// is still analysed and only named "other".
std::string describeContainer(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
        return "WAV";
    case SF_FORMAT_WAVEX:
        return "WAV (extensible)";
    case SF_FORMAT_RF64:
        return "RF64";
    case SF_FORMAT_W64:
        return "W64";
    default:
        return "other";
    }
}

} // namespace

// libsndfile (1.2 and later) takes a UTF-8 name on Windows too, and opens it as UTF-16: the
// names here are UTF-8 (utf8Names.h), so sf_open serves both systems and sf_wchar_open is not
// needed.
Recording::Recording(const std::string& path) : path_(path), file_(std::make_unique<File>()) {
    file_->handle = sf_open(path.c_str(), SFM_READ, &file_->info);
    open();
    std::ifstream sidecar(utf8::path(path + ".json"), std::ios::binary);
    if (sidecar) {
        std::ostringstream text;
        text << sidecar.rdbuf();
        readSidecar(text.str());
    }
}

Recording::Recording(const std::string& name, std::vector<unsigned char> bytes,
                     const std::optional<std::string>& sidecar)
    : path_(name), file_(std::make_unique<File>()) {
    // The bytes must be in place before sf_open_virtual, which reads the header through the
    // callbacks below.
    file_->bytes = std::move(bytes);
    // libsndfile's virtual I/O over the bytes, read only.
    static SF_VIRTUAL_IO io = {
        [](void* user) -> sf_count_t {
            return static_cast<sf_count_t>(static_cast<File*>(user)->bytes.size());
        },
        [](sf_count_t offset, int whence, void* user) -> sf_count_t {
            File& f = *static_cast<File*>(user);
            const sf_count_t size = static_cast<sf_count_t>(f.bytes.size());
            // SEEK_SET counts from 0, so that is the base for whatever is neither SEEK_CUR nor
            // SEEK_END.
            const sf_count_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? size : 0;
            // Both bounds are tested before the sum is formed, so a huge offset cannot overflow,
            // and a refused seek leaves the position alone. With 100 bytes and position 40, a
            // SEEK_CUR of -41 is refused since -41 < -40, while +60 is allowed and lands just past
            // the last byte.
            if (offset < -base || offset > size - base) {
                return -1;
            }
            f.position = base + offset;
            return f.position;
        },
        [](void* to, sf_count_t count, void* user) -> sf_count_t {
            File& f = *static_cast<File*>(user);
            const sf_count_t size = static_cast<sf_count_t>(f.bytes.size());
            // A read near the end comes back short: of 100 bytes asked for at position 950 of
            // 1000, 50 are copied. At the end, or for a negative count, n is 0 and nothing is
            // touched.
            const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - f.position));
            if (n > 0) {
                std::memcpy(to, f.bytes.data() + f.position, static_cast<std::size_t>(n));
            }
            f.position += n;
            return n;
        },
        [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
        [](void* user) { return static_cast<File*>(user)->position; },
    };
    // The File itself is the user pointer, so the callbacks carry no state of their own and one
    // static table serves all recordings in memory.
    file_->handle = sf_open_virtual(&io, SFM_READ, &file_->info, file_.get());
    open();
    if (sidecar) {
        readSidecar(*sidecar);
    }
}

void Recording::open() {
    const SF_INFO& info = file_->info;
    if (file_->handle == nullptr) {
        // There is no handle to ask when opening failed; with a null argument sf_strerror reports
        // the error of the last failed open.
        throw FileError(path_ + ": cannot read it as a recording (" + sf_strerror(nullptr) +
                        "): give a WAV or RF64 file, as adcboard-record writes");
    }
    // Comes before the cast to unsigned, and lets later code count on at least one channel and one
    // frame.
    if (info.channels <= 0 || info.frames <= 0) {
        throw FileError(path_ + ": the recording holds no samples");
    }
    channels_ = static_cast<unsigned>(info.channels);
    frames_ = info.frames;
    headerRateHz_ = info.samplerate;
    // The header's rate is the starting value; readSidecar() replaces it only when the sidecar's
    // rate passes its checks.
    sampleRateHz_ = headerRateHz_;
    sampleFormat_ = describeFormat(info.format);
    const int sub = info.format & SF_FORMAT_SUBMASK;
    is24Bit_ = sub == SF_FORMAT_PCM_24;
    // Decides two things later on: damage() returns at once for integer formats, and readFrames()
    // takes the integer path. Compressed encodings count as not integer and are read as doubles.
    isInteger_ = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
                 sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32;
    sampleBits_ = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 ? 8
                  : sub == SF_FORMAT_PCM_16                          ? 16
                  : sub == SF_FORMAT_PCM_24                          ? 24
                  : sub == SF_FORMAT_PCM_32                          ? 32
                                                                     : 0;
    container_ = describeContainer(info.format);
    // Integer formats come back divided by 2^(bits-1): a 24-bit code over 2^23, exactly.
    sf_command(file_->handle, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
}

void Recording::readSidecar(const std::string& text) {
    const std::string name = path_ + ".json";
    sidecar_ = nlohmann::json::parse(text, nullptr, false);
    if (sidecar_.is_discarded()) {
        // A sidecar that cannot be read may list losses: measuring as if there were none
        // would take records across them.
        throw FileError(name + ": not valid JSON, so where the recording lost data cannot be "
                               "read; mend it, or move it away to measure the file without it");
    }
    // adcboard-record writes camelCase keys; snake_case is accepted too.
    const auto field = [&](const char* a, const char* b) -> const nlohmann::json* {
        if (!sidecar_.is_object()) {
            return nullptr;
        }
        auto it = sidecar_.find(a);
        if (it == sidecar_.end()) {
            it = sidecar_.find(b);
        }
        return it == sidecar_.end() ? nullptr : &*it;
    };
    // A whole number within +-2^63, also when written as 100.0; nothing for anything else (a
    // count past 2^63 must not wrap to a negative one).
    const auto whole = [](const nlohmann::json& v) -> std::optional<std::int64_t> {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            return u <= static_cast<std::uint64_t>(INT64_MAX)
                       ? std::optional<std::int64_t>(static_cast<std::int64_t>(u))
                       : std::nullopt;
        }
        if (v.is_number_integer()) {
            return v.get<std::int64_t>();
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
                return static_cast<std::int64_t>(d);
            }
        }
        return std::nullopt;
    };
    const auto count = [&](const nlohmann::json& v) -> std::optional<std::int64_t> {
        const auto n = whole(v);
        return n && *n >= 0 ? n : std::nullopt;
    };
    // A sidecar of another recording (or of this file before it was cut or rewritten): its
    // rate and its gaps are not this file's.
    const nlohmann::json* channels = field("channels", "channels");
    const nlohmann::json* samples = field("samplesWritten", "samples_written");
    // -1: not given; -2: given, but not a count (it cannot be this file's).
    const std::int64_t sidecarChannels = channels != nullptr ? count(*channels).value_or(-2) : -1;
    const std::int64_t sidecarSamples = samples != nullptr ? count(*samples).value_or(-2) : -1;
    if ((sidecarChannels != -1 && sidecarChannels != static_cast<std::int64_t>(channels_)) ||
        (sidecarSamples != -1 && sidecarSamples != frames_)) {
        const auto plural = [](std::int64_t n, const char* one, const char* many) {
            return n < 0 ? std::string("?") + many : std::to_string(n) + (n == 1 ? one : many);
        };
        sidecarWarning_ =
            name + " describes a recording of " + plural(sidecarChannels, " channel", " channels") +
            " and " + plural(sidecarSamples, " sample", " samples") + " per channel, but " + path_ +
            " holds " + plural(channels_, " channel", " channels") + " and " +
            plural(frames_, " sample", " samples") +
            ": it is another recording's (or the file changed since), so neither its sample "
            "rate nor its losses are used; the header's " +
            std::to_string(file_->info.samplerate) + " Hz is used, and --sample-rate sets another";
        return;
    }
    const nlohmann::json* rate = field("sampleRateHz", "sample_rate_hz");
    const std::string header = std::to_string(file_->info.samplerate) + " Hz";
    if (rate == nullptr || rate->is_null()) {
        sidecarWarning_ =
            name + " gives no sample rate (sampleRateHz): the header's sample rate is used";
    } else if (!rate->is_number()) {
        sidecarWarning_ = name + " gives a sample rate (sampleRateHz) of " +
                          rate->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                          ", not a number: the header's " + header + " is used";
    } else if (const double hz = rate->get<double>();
               !(hz >= minSampleRateHz && hz <= maxSampleRateHz)) {
        sidecarWarning_ = name + " gives a sample rate of " + rate->dump() +
                          " Hz, which no recording has: the header's " + header + " is used";
    } else if (std::fabs(hz - headerRateHz_) >= 1.0) {
        // The header holds whole hertz, the sidecar the exact rate: they differ by less than one
        // hertz when they describe the same recording.
        sidecarWarning_ = name + " gives a sample rate of " + rate->dump() +
                          " Hz, the file's header " + header +
                          ": they disagree (the sidecar may be another recording's); the "
                          "header's " +
                          header + " is used, and --sample-rate sets another";
    } else {
        sampleRateHz_ = hz;
        rateFromSidecar_ = true;
    }
    const nlohmann::json* losses = field("losses", "losses");
    if (losses == nullptr || losses->is_null()) {
        return;
    }
    // A loss whose place cannot be read is refused rather than dropped: a record across it
    // would hold the gap, and the figures would not say so.
    const auto refuse = [&](std::size_t entry, const std::string& what) {
        throw FileError(name + ": loss entry " + std::to_string(entry) + " " + what +
                        ": where that gap lies is unknown, so no record can be sure to miss "
                        "it; correct the entry (whole sample numbers) or remove it");
    };
    if (!losses->is_array()) {
        throw FileError(name + ": \"losses\" is not a list of losses: where the recording lost "
                               "data is unknown; correct it or remove it");
    }
    for (std::size_t entry = 0; entry < losses->size(); ++entry) {
        const nlohmann::json& loss = (*losses)[entry];
        if (!loss.is_object()) {
            refuse(entry, "is not an object (" + loss.dump() + ")");
        }
        // An index the sidecar gives as a whole number, by either spelling; a key given with
        // anything else refuses the sidecar.
        const auto index = [&](const char* key, const char* alt) -> std::optional<std::int64_t> {
            for (const char* k : {key, alt}) {
                if (const auto at = loss.find(k); at != loss.end()) {
                    const auto n = whole(*at);
                    if (!n) {
                        refuse(entry, std::string("gives ") + k + " " + at->dump() +
                                          ", not a whole number of samples");
                    }
                    return n;
                }
            }
            return std::nullopt;
        };
        const auto first = index("sampleIndex", "sample_index");
        if (!first) {
            refuse(entry, "gives no sampleIndex");
        }
        LossRange range{*first, *first};
        if (const auto last = index("sampleIndexLast", "sample_index_last")) {
            range.last = std::max(range.last, *last);
        }
        // The range of frames that may hold one joined from two.
        if (const auto uncertain = loss.find("uncertainFrames"); uncertain != loss.end()) {
            const bool pair = uncertain->is_array() && uncertain->size() == 2 &&
                              whole((*uncertain)[0]) && whole((*uncertain)[1]);
            if (!pair) {
                refuse(entry, "gives uncertainFrames " + uncertain->dump() +
                                  ", not two whole sample numbers");
            }
            range.first = std::min(range.first, *whole((*uncertain)[0]));
            range.last = std::max(range.last, *whole((*uncertain)[1]));
        }
        // Far beyond any recording, a loss's place is as good as there; kept well inside the
        // 64-bit range so that the sample after its last (last + 1) cannot wrap around.
        constexpr std::int64_t farthest = INT64_MAX / 4;
        range.first = std::clamp(range.first, -farthest, farthest);
        range.last = std::clamp(range.last, -farthest, farthest);
        losses_.push_back(range);
    }
}

// Defined here, where File is a complete type, because the unique_ptr needs that to delete it.
Recording::~Recording() = default;

// Walks the whole file block by block and joins damaged samples into runs of adjacent frames, in
// ascending order.
std::vector<Recording::Damage> Recording::damage() {
    std::vector<Damage> runs;
    if (isInteger_) {
        return runs;
    }
    // An earlier read() may have left the handle anywhere, and the frame numbers below count from
    // 0.
    if (sf_seek(file_->handle, 0, SEEK_SET) < 0) {
        throw FileError(path_ + ": cannot seek to its start (" + sf_strerror(file_->handle) + ")");
    }
    constexpr sf_count_t blockFrames = 4096;
    std::vector<double> block(static_cast<std::size_t>(blockFrames) * channels_);
    for (std::int64_t done = 0; done < frames_;) {
        const sf_count_t want = std::min<sf_count_t>(blockFrames, frames_ - done);
        const sf_count_t got = sf_readf_double(file_->handle, block.data(), want);
        // A short block is an error and not the end of the scan: the frames behind it would
        // otherwise pass as undamaged.
        if (got != want) {
            throw FileError(path_ + ": the file ends early, at frame " +
                            std::to_string(done + got) + ", though its header says " +
                            std::to_string(frames_) + " (" + sf_strerror(file_->handle) + ")");
        }
        for (sf_count_t i = 0; i < got; ++i) {
            const std::int64_t frame = done + i;
            for (unsigned c = 0; c < channels_; ++c) {
                // Samples are interleaved: with two channels, frame 3 of the second channel is
                // element 3 * 2 + 1 = 7.
                const double x = block[static_cast<std::size_t>(i) * channels_ + c];
                if (usableSample(x)) {
                    continue;
                }
                // A second damaged channel in the same frame, or damage in the next frame, extends
                // the current run. Bad frames 10, 11 and 13 give two runs, 10 .. 11 and 13 .. 13,
                // since 11 + 1 < 13. Frame numbers are absolute, so a run carries on across a
                // block boundary.
                if (runs.empty() || runs.back().last + 1 < frame) {
                    runs.push_back({frame, frame, c, x, 0});
                }
                runs.back().last = frame;
                // Counts samples, not frames: one frame damaged in two channels adds 2. The
                // channel and value stored with the run stay those of its first sample.
                ++runs.back().samples;
            }
        }
        done += got;
    }
    return runs;
}

namespace {

// Frames first .. first + count - 1 from `handle` into channels[c][offset ...]. Interleaved
// blocks small enough to stay in the processor's cache, spread into one vector per channel.
// Integer samples of up to 32 bits come through libsndfile's integer path, left-justified in 32
// bits: exact, and faster than its conversion to double.
void readFrames(SNDFILE* handle, const std::string& path, std::int64_t frames, bool isInteger,
                std::int64_t first, std::int64_t count, std::size_t offset,
                std::vector<std::vector<double>>& channels) {
    if (sf_seek(handle, first, SEEK_SET) < 0) {
        throw FileError(path + ": cannot seek to frame " + std::to_string(first) + " (" +
                        sf_strerror(handle) + ")");
    }
    const auto width = static_cast<sf_count_t>(channels.size());
    constexpr sf_count_t blockFrames = 2048;
    // Only the buffer for the chosen path gets a size; the other stays empty and is not touched.
    std::vector<int> integers(isInteger ? static_cast<std::size_t>(blockFrames * width) : 0);
    std::vector<double> reals(isInteger ? 0 : static_cast<std::size_t>(blockFrames * width));
    for (sf_count_t done = 0; done < count;) {
        const sf_count_t want = std::min<sf_count_t>(blockFrames, count - done);
        const sf_count_t got = isInteger ? sf_readf_int(handle, integers.data(), want)
                                         : sf_readf_double(handle, reals.data(), want);
        if (got != want) {
            throw FileError(path + ": the file ends early, at frame " +
                            std::to_string(first + done + got) + ", though its header says " +
                            std::to_string(frames) + " (" + sf_strerror(handle) + ")");
        }
        for (std::size_t c = 0; c < channels.size(); ++c) {
            // Each vector must already be at least offset + count long. Nothing is resized here,
            // which lets two threads fill separate stretches of the same vectors.
            double* out = channels[c].data() + offset + static_cast<std::size_t>(done);
            if (isInteger) {
                const int* in = integers.data() + c;
                for (sf_count_t i = 0; i < got; ++i) {
                    // Left-justified samples of every width share the full scale 2^31: a 16-bit
                    // code of 16384 arrives as 2^30 and becomes 0.5, as does a 24-bit code of
                    // 2^22. Scaling by a power of two keeps the value exact.
                    out[i] = in[i * width] * 0x1.0p-31;
                }
            } else {
                const double* in = reals.data() + c;
                for (sf_count_t i = 0; i < got; ++i) {
                    out[i] = in[i * width];
                }
            }
        }
        done += got;
    }
}

} // namespace

std::vector<std::vector<double>> Recording::read(std::int64_t first, std::int64_t count) {
    if (first < 0 || count <= 0 || first + count > frames_) {
        throw FileError(path_ + ": frames " + std::to_string(first) + " to " +
                        std::to_string(first + count - 1) + " are not in the recording (" +
                        std::to_string(frames_) + " frames)");
    }
    std::vector<std::vector<double>> channels;
    channels.reserve(channels_);
    for (unsigned c = 0; c < channels_; ++c) {
        // All channels get their full length before any reading starts, so the reading threads
        // write into storage that does not move.
        channels.push_back(zeroedBuffer(static_cast<std::size_t>(count)));
    }
    // A file of many megabytes is read in two halves at once, the second through a handle of
    // its own: libsndfile's conversion of the samples takes as long as their transforms.
    constexpr std::int64_t splitFrom = std::int64_t{1} << 22; // samples of all channels
    SNDFILE* second = nullptr;
    // A recording in memory has only a name, not a path to open again, so it is read through its
    // one handle. The limit counts samples: 2^22 is 2097152 frames of two channels.
    // hardware_concurrency may return 0 for unknown, which also means one handle.
    if (file_->bytes.empty() && count * channels_ >= splitFrom &&
        std::thread::hardware_concurrency() > 1) {
        SF_INFO info{};
        second = sf_open(path_.c_str(), SFM_READ, &info);
        if (second != nullptr &&
            (info.frames != frames_ || info.channels != file_->info.channels)) {
            sf_close(second); // the file changed under us: one handle it is
            second = nullptr;
        }
    }
    // Failing to open the second handle is not an error; the first can read everything, only
    // without the split.
    if (second == nullptr) {
        readFrames(file_->handle, path_, frames_, isInteger_, first, count, 0, channels);
        return channels;
    }
    // The setting belongs to a handle, so the second needs the one open() made on the first, or
    // the two halves might differ in scale.
    sf_command(second, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    // An odd count leaves the extra frame to the second half: 5 frames split into 2 and 3, the
    // second part starting at first + 2 and written from element 2.
    const std::int64_t half = count / 2;
    std::exception_ptr failed;
    std::thread other([&] {
        try {
            readFrames(second, path_, frames_, isInteger_, first + half, count - half,
                       static_cast<std::size_t>(half), channels);
        } catch (...) {
            // An exception leaving a thread's function would end the program, so it is carried
            // over to the caller's thread. It is read only after join(), which makes that access
            // orderly.
            failed = std::current_exception();
        }
    });
    try {
        readFrames(file_->handle, path_, frames_, isInteger_, first, half, 0, channels);
    } catch (...) {
        // The join has to come before the exception leaves: the other thread still uses `second`
        // and `channels`, and destroying a joinable std::thread terminates the program. If both
        // halves fail, this half's error is the one reported.
        other.join();
        sf_close(second);
        throw;
    }
    other.join();
    sf_close(second);
    // Tested after the handle is closed, so the second handle is released whether or not the other
    // half failed.
    if (failed) {
        std::rethrow_exception(failed);
    }
    return channels;
}

} // namespace analyse
