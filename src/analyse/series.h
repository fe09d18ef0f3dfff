// Figures over a whole recording: the file measured in consecutive blocks of a fixed length,
// each block analysed as a single analysis of its samples would be, streamed block by block so
// that a recording larger than memory is measured with bounded memory.
#pragma once

#include "analyse/figures.h"
#include "analyse/periodogram.h"
#include "analyse/recording.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace analyse {

// One channel's figures in one block. Figures that do not apply are empty.
struct SeriesChannel {
    unsigned channel = 0;
    // A tone of its own in this block (not idle): the level is its fundamental's, and the
    // frequency, SNR, THD and phase apply. Without one the level is the RMS level.
    bool tone = false;
    std::optional<double> levelDbfs;
    std::optional<double> dcDbfs;
    double dcCodes = 0;
    std::optional<double> frequencyHz;
    std::optional<double> snrDb;
    std::optional<double> thdDb;
    bool thdIsBound = false;
    // Against the reference channel, (-180, 180]: the phase of a three-parameter fit at the
    // reference's frequency in this block, this channel's less the reference's.
    std::optional<double> phaseDeg;
};

struct SeriesBlock {
    double startSeconds = 0;
    std::int64_t firstSample = 0;
    std::vector<SeriesChannel> channels;
};

// A block left out: it holds a gap the sidecar lists or a damaged sample, or the recording ends
// inside it.
struct SkippedBlock {
    double startSeconds = 0;
    std::int64_t firstSample = 0;
    std::string why;
};

struct Series {
    double blockSeconds = 0;
    // round(blockSeconds x rate): the blocks start at round(k x blockSeconds x rate), so that
    // a block may be one sample longer or shorter than this.
    std::int64_t blockSamples = 0;
    // Records of the FFT size each block's averaged spectrum holds, taken from the block's
    // first sample: as many as the shortest block holds whole.
    std::size_t recordsPerBlock = 0;
    std::optional<unsigned> reference;
    std::vector<SeriesBlock> blocks; // in the order of the file
    std::vector<SkippedBlock> skipped;
};

// Where the blocks of `seconds` lie in a recording of `frames` frames at `rateHz`, and which of
// them hold a gap or a damaged sample.
struct SeriesPlan {
    std::int64_t blockSamples = 0;
    std::size_t recordsPerBlock = 0;
    struct Block {
        std::int64_t first = 0;
        std::int64_t end = 0; // one past its last sample
        std::string why;      // empty: measured
    };
    std::vector<Block> blocks; // every whole block, then a partial one at the end if any
    // Why no series can be made (the blocks are longer than the recording or shorter than one
    // FFT record): the message for the user, with what to do. Empty when there is a plan.
    std::string refusal;
};

SeriesPlan planSeries(std::int64_t frames, double rateHz, double seconds, std::size_t fftSize,
                      const std::vector<Recording::LossRange>& losses,
                      const std::vector<Recording::Damage>& damage, const std::string& file);

// The reference for phases: `settings.reference` if given, else defaultReference(single) of the
// single analysis.
std::optional<unsigned> seriesReference(const Settings& settings,
                                        const std::vector<ChannelFigures>& single);

struct SeriesProgress {
    std::size_t blocksDone = 0;
    std::size_t blocksToDo = 0;
    double seconds = 0; // since the series began
};

// Measures every block the plan measures: each channel's spectrum and time-domain sums over the
// block's first recordsPerBlock records (SpectrumAnalyser::add, SampleSums) and measureChannel
// on them, measureCrosstalk over the block's channels, then the phases. One thread reads the
// blocks' records in order, a few at a time, while others add them into their blocks' sums; a
// bounded number of records is held at once, whatever the blocks' length. `progress` is called
// from the calling thread about once a second while the work goes on. Throws FileError.
Series measureSeries(Recording& recording, const SeriesPlan& plan, const Settings& settings,
                     double seconds, std::optional<unsigned> reference,
                     const SpectrumAnalyser& analyser,
                     const std::function<void(const SeriesProgress&)>& progress = {});

// The series as the JSON document's "series" object.
nlohmann::json seriesToJson(const Series& series);
// One row per block and channel, then skipped blocks as rows of their own, in the file's order.
void writeSeriesCsv(const Series& series, std::ostream& out);
// The table's summary: blocks measured and skipped, each channel's spread.
void printSeriesSummary(const Series& series, std::ostream& out);

// Phase in degrees wrapped to (-180, 180].
double wrapDegrees(double degrees);

} // namespace analyse
