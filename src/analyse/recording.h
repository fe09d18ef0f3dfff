// A recording to analyse: a WAV, RF64 or any other file libsndfile reads, and the JSON sidecar
// the recorder writes beside it (FILE.json) when there is one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace analyse {

// A file that cannot be read, or does not hold what the analysis needs. The message says which
// file, what is wrong and what to do.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sample rates the analyser accepts, from the sidecar, the header or the command line: outside
// them, frequencies and plots mean nothing.
constexpr double minSampleRateHz = 1.0;
constexpr double maxSampleRateHz = 1e9;

class Recording {
public:
    // Opens `path` and reads its sidecar. Throws FileError.
    explicit Recording(const std::string& path);
    // A recording held in memory: `bytes` as the file would hold them, `sidecar` the text of
    // its sidecar if it has one. `name` stands for the file in messages. Throws FileError.
    Recording(const std::string& name, std::vector<unsigned char> bytes,
              const std::optional<std::string>& sidecar);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const std::string& path() const { return path_; }
    unsigned channels() const { return channels_; }
    std::int64_t frames() const { return frames_; }
    // The sidecar's exact rate (24414.0625 Hz for the ADC's default) when it gives one; a WAV
    // header holds only whole hertz.
    double sampleRateHz() const { return sampleRateHz_; }
    bool rateFromSidecar() const { return rateFromSidecar_; }
    // "24-bit PCM", "16-bit PCM", "32-bit float", ...
    const std::string& sampleFormat() const { return sampleFormat_; }
    bool is24Bit() const { return is24Bit_; }
    // Bits of an integer format (8, 16, 24, 32), 0 for floating point.
    unsigned sampleBits() const { return sampleBits_; }
    std::string container() const { return container_; }
    // The sidecar as read (null when there is none or it does not parse).
    const nlohmann::json& sidecar() const { return sidecar_; }
    // What is wrong with the sidecar, and what is used instead of it (empty when nothing is).
    // A sidecar that does not describe this file (other channels, another length) gives
    // neither its rate nor its losses. One whose losses cannot be placed is refused
    // (FileError from the constructor): where a gap lies would be unknown.
    const std::string& sidecarWarning() const { return sidecarWarning_; }
    // The header's rate, in whole hertz.
    double headerRateHz() const { return headerRateHz_; }
    // Where the recorder noted a gap in the stream. An exact place has first == last, the first
    // sample after the gap. A gap the recorder could place only to a range lies somewhere
    // before one of the samples first .. last, and one frame of that range may join two: none
    // of those samples is sure to be the ADC's, and a clean stretch starts after `last`.
    struct LossRange {
        std::int64_t first = 0;
        std::int64_t last = 0;
    };
    const std::vector<LossRange>& losses() const { return losses_; }

    // Frames that hold a sample no converter gives (usableSample: NaN, infinite or absurdly
    // large), as runs of consecutive frames: only a float file can hold them. The whole file is
    // read once for them (nothing for an integer format). Throws FileError.
    struct Damage {
        std::int64_t first = 0;
        std::int64_t last = 0;
        unsigned channel = 0;      // of the first damaged sample of the run
        double value = 0;          // that sample
        std::uint64_t samples = 0; // damaged samples in the run, of every channel
    };
    std::vector<Damage> damage();

    // Frames first .. first + count - 1 of every channel, in units of full scale (a 24-bit code
    // divided by 2^23; other formats scaled to the same full scale). Throws FileError.
    std::vector<std::vector<double>> read(std::int64_t first, std::int64_t count);

private:
    struct File;
    void open(); // reads the header through file_
    void readSidecar(const std::string& text);
    std::string path_;
    std::unique_ptr<File> file_;
    unsigned channels_ = 0;
    std::int64_t frames_ = 0;
    double sampleRateHz_ = 0;
    double headerRateHz_ = 0;
    bool rateFromSidecar_ = false;
    std::string sampleFormat_;
    bool is24Bit_ = false;
    bool isInteger_ = false;
    unsigned sampleBits_ = 0;
    std::string container_;
    nlohmann::json sidecar_;
    std::string sidecarWarning_;
    std::vector<LossRange> losses_;
};

} // namespace analyse
