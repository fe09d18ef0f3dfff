// The figures of an ADC characterisation, per channel, from power spectra of its recording
// (FFT method, as IEEE Std 1241 and AES17 describe it).
//
// Levels in dBFS are relative to a full-scale sine: a sine whose peaks reach full scale (1.0)
// is 0 dBFS, and a power P (mean square, in units of full scale) is 10 log10(P / 0.5) dBFS.
// Figures that do not apply (no tone on the channel, an all-zero channel) are empty, never NaN.
#pragma once

#include "analyse/imd.h"
#include "analyse/noise.h"
#include "analyse/periodogram.h"
#include "analyse/sineFit.h"
#include "analyse/transfer.h"
#include "analyse/window.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace analyse {

struct Series;

// Highest harmonic counted in THD.
constexpr unsigned maxHarmonic = 9;
// A tone, a harmonic, a second tone or a product must stand this far above the noise its own
// bins hold to count (power ratio): anything weaker could be the noise's own peaks.
constexpr double toneOverLobeNoise = 10.0;
// Codes per unit of full scale of the 24-bit converter: full scale is 2^23 codes.
constexpr double codesPerFullScale = 8388608.0;

struct Settings {
    double sampleRateHz = 0;
    std::size_t fftSize = 65536;
    std::size_t records = 1; // averaged power spectra
    WindowKind window = WindowKind::BlackmanHarris7;
    // Bits of the samples as the file holds them, for their clipping levels: an integer format
    // of b bits clips at -1 and 1 - 2^(1-b) of full scale; 0 for floating point (-1 and 1).
    unsigned sampleBits = 24;
    // The rate was given on the command line (--sample-rate), not read from the recording.
    bool sampleRateFromOption = false;
    // The channels a crosstalk measurement drives, when known (empty: not known). A channel
    // not driven carries only other channels' tones: it is idle whatever it shows.
    std::vector<bool> driven;
    // The channel others are measured against (empty: the lowest channel with a tone, or
    // channel 0 when none has one).
    std::optional<unsigned> reference;
    // The transfer function from the reference to every other channel, when asked for.
    std::optional<TransferSettings> transfer;
    // The band noise, SNR and THD+N are taken over (--band); empty: DC to half the sample rate.
    std::optional<Band> band;
    // Per channel, the peak voltage of a full-scale sine (--full-scale); 0 or none: not known.
    std::vector<double> fullScaleVolts;
    std::string fullScaleFrom; // where they came from: "option", "sidecar" or empty
};

struct HarmonicFigure {
    unsigned order;            // 2..9
    double hz;                 // folded into 0 .. half the sample rate
    std::optional<double> dbc; // empty when below the noise or on another component
    // Not clearly above the noise its bins hold: `dbc` is empty and boundDbc bounds it.
    bool belowNoise = false;
    std::optional<double> boundDbc;
    std::size_t bin = 0; // the spectrum bin nearest to it
};

struct ChannelFigures {
    unsigned channel = 0;
    // The offset: the records' window-weighted means (see ChannelSpectrum), 10 log10(dc^2 / 0.5).
    std::optional<double> dcDbfs;
    double dcCodes = 0;
    // Time domain, over every usable analysed sample.
    std::optional<double> rmsDbfs;
    std::optional<double> peakDbfs;    // the largest magnitude: a full-scale sine peaks at 0 dBFS
    std::uint64_t clippedSamples = 0;  // samples at either end of the sample format's range
    std::uint64_t unusableSamples = 0; // NaN, infinite or beyond maxSampleMagnitude: left out
    // The fundamental: the strongest component above DC, when it stands 10 dB above the noise
    // its own bins hold, and above what the arithmetic's rounding can make.
    bool tone = false;
    std::optional<double> fundamentalHz;
    std::optional<double> fundamentalDbfs;
    std::optional<double> snrDb;
    std::optional<double> thdDb; // harmonics 2..9 relative to the fundamental (negative)
    // No harmonic stands clearly above the noise: thdDb is an upper bound, not a measurement.
    bool thdIsBound = false;
    std::optional<double> thdnDb; // everything but the fundamental and DC (negative)
    std::optional<double> sinadDb;
    std::optional<double> sfdrDb;
    std::optional<double> enobBits;
    std::vector<HarmonicFigure> harmonics;
    // Noise: every bin that is not DC, the fundamental or a harmonic, integrated over the band.
    std::optional<double> noiseDbfs;
    std::optional<double> noiseRmsCodes;
    std::optional<double> noiseFloorDbfsPerBin; // mean noise power of one bin
    // A channel without a tone of its own (none at all, or, where the driven channels are
    // known, only another channel's leaking in).
    bool idle = true;
    std::optional<double> dynamicRangeDb; // idle channels: full-scale sine over the noise
    // Its harmonics or another spur stand within 20 dB of the fundamental: a ramp, a square or
    // a clipped wave, whose figures describe the waveform rather than the converter.
    bool notSine = false;
    // What the reader of this channel's figures must know, in sentences.
    std::vector<std::string> notes;
    // Noise in volts, its density, effective and noise-free bits, A-weighted figures, the
    // band (analyse/noise.h).
    std::optional<NoiseFigures> noise;
    // A second tone beside the fundamental: intermodulation (measureIntermodulation).
    std::optional<Intermodulation> imd;

    // For cross-channel measurements and plots.
    std::size_t fundamentalBin = 0;
    double fundamentalPower = 0; // mean square, full-scale units
    double noisePerBin = 0;

    // The four-parameter sine fit over every analysed sample (empty without a tone, or with a
    // note when it does not converge).
    std::optional<SineFitFigures> sineFit;
};

// Level on channel `to` of the tone of channel `from`, relative to that tone.
struct CrosstalkCell {
    enum class State {
        NotApplicable, // no tone on `from`, the diagonal, or `to` carries a tone or a harmonic
                       // of its own at that frequency
        BelowNoise,    // nothing above the noise: db is the noise in the tone's bins (a bound)
        Measured,
    };
    State state = State::NotApplicable;
    double db = 0;
};

struct Analysis {
    Settings settings;
    double binHz = 0;
    double enbwBins = 0;
    unsigned lobeHalfWidth = 0;
    std::vector<ChannelFigures> channels;
    std::vector<std::vector<CrosstalkCell>> crosstalk; // [from][to]
    std::vector<std::vector<double>> spectra;          // per channel, N/2 + 1 bins
    std::optional<TransferFunction> transfer;          // when settings.transfer asks for it
    // Figures over the whole recording, block by block (--every), when asked for.
    std::shared_ptr<const Series> series;
    // Gain, phase and delay of the channels that carry the reference's tone.
    std::optional<Matching> matching;
};

// The reference channel when none is named: the lowest channel with a fitted tone (the
// matching's), else the lowest with a tone of its own (not one --driven leaves idle), else none.
// The matching, the transfer function and --every's phases all take it.
std::optional<unsigned> defaultReference(const std::vector<ChannelFigures>& channels);

// Analyses channels of `settings.records * settings.fftSize` samples each, values in units of
// full scale. Channels are transformed in parallel.
Analysis analyseChannels(const std::vector<std::vector<double>>& channels,
                         const Settings& settings);
// The same with an analyser for `settings.window` and `settings.fftSize` built beforehand (its
// window and FFT plan take a while: a program can build them while it reads the samples).
Analysis analyseChannels(const std::vector<std::vector<double>>& channels, const Settings& settings,
                         const SpectrumAnalyser& analyser);

// The time-domain sums of one channel's samples (mean square, extremes, clipped and damaged
// samples), added piece by piece in the order of the samples: the same to the last bit however
// the samples are cut.
class SampleSums {
public:
    // `sampleBits` as Settings holds it, for the clipping levels.
    explicit SampleSums(unsigned sampleBits);
    void add(std::span<const double> samples);

    double count() const { return count_; } // usable samples
    double squares() const;                 // their sum of squares
    double high() const { return high_; }   // the largest usable sample (-inf without one)
    double low() const { return low_; }     // the smallest (+inf without one)
    std::uint64_t clipped() const { return clipped_; }
    std::uint64_t unusable() const { return unusable_; }

private:
    static constexpr std::size_t lanes = 4;
    double top_;
    std::uint64_t added_ = 0; // every sample, for the lane the next one goes to
    double count_ = 0;
    std::array<double, lanes> squares_{};
    double high_;
    double low_;
    std::uint64_t clipped_ = 0;
    std::uint64_t unusable_ = 0;
};

// Figures of one channel from its samples and averaged power spectrum: they depend on this
// channel alone.
ChannelFigures measureChannel(unsigned channel, std::span<const double> samples,
                              const ChannelSpectrum& spectrum, const Settings& settings,
                              const Window& window);
// The same from the samples' sums, which a caller that streams its samples adds as they come.
ChannelFigures measureChannel(unsigned channel, const SampleSums& samples,
                              const ChannelSpectrum& spectrum, const Settings& settings,
                              const Window& window);

// What follows measureChannel on one channel and needs nothing of another channel's: a second
// tone's intermodulation (measureIntermodulation, from `spectrum`, the averaged power spectrum
// measureChannel read), then, with `sineFit`, the four-parameter sine fit of its samples
// (measureSineFit).
void measureChannelTones(ChannelFigures& f, std::span<const double> samples,
                         std::span<const double> spectrum, const Settings& settings,
                         const Window& window, bool sineFit = true);

// Whether a channel's sine fit stands once its figures across channels are final: not one left
// idle by the crosstalk measurement (its tone is another channel's), nor one measured as a
// two-tone test.
bool keepsSineFit(const ChannelFigures& f);

// The figures across channels, once every channel of `a` has its measureChannel and
// measureChannelTones figures and `a.spectra` the spectra they were read from (a.settings,
// a.lobeHalfWidth set): the crosstalk matrix, the transfer function when a.settings asks for
// it, the noise figures (measureNoise), the sine fits that do not stand dropped, and the
// matching against a.settings.reference. `samples` are the channels' analysed samples.
// analyseChannels and the live view both finish their figures with it.
void measureAcrossChannels(Analysis& a, const std::vector<std::vector<double>>& samples);

// The crosstalk matrix. Rows are the driven channels when `driven` names them (other channels
// then become idle), else every channel with a tone that is not far weaker than another
// channel's at the same frequency; such a weaker tone keeps its figures and gets a note.
std::vector<std::vector<CrosstalkCell>>
measureCrosstalk(std::vector<ChannelFigures>& channels,
                 const std::vector<std::vector<double>>& spectra, unsigned lobeHalfWidth,
                 const std::vector<bool>& driven = {});

// 10 log10(power / 0.5), empty for zero power.
std::optional<double> powerToDbfs(double power);

} // namespace analyse
