// What a bench signal generator feeds the simulated ADC's eight inputs: sine tones, their
// harmonics, white Gaussian noise, crosstalk between channels, a noise common to every input,
// 1/f noise, and each input's gain, delay, offset and the converter's static nonlinearity.
// Every figure an analyser measures on it has a known true value.
//
// Input c carries x_c(t) = g_c * s_c(t - d_c) + w_c[n] * g_c + p_c[n] * g_c + o_c, where s_c
// holds its tones, their harmonics, the crosstalk it receives and the common noise; the ADC
// converts y = x + sum over K of a_K x^K (docs/simulated-bench.md gives every formula).
//
// The signal is a pure function of (channel, sample number, sample rate): the ADC can ask for
// any sample in any order, and two runs with the same seed give the same stream. Values are in
// units of full scale (a sine of amplitude 1.0 peaks at full scale: 0 dBFS); the ADC's output
// code is the value times 2^23, rounded, and clipped to the 24-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sim {

class Signal {
public:
    static constexpr unsigned channels = 8;
    // Codes per unit of full scale: a 24-bit two's-complement code spans -2^23 .. 2^23 - 1.
    static constexpr double codesPerFullScale = 8388608.0;

    struct Tone {
        std::optional<unsigned> channel; // 0..7; empty: every channel
        double hz;                       // at the ADC's actual sample rate
        double dbfs;                     // peak level: 0 dBFS peaks at full scale
    };
    struct Harmonic {
        unsigned order; // 2 = twice the tone's frequency
        double dbc;     // relative to the tone it belongs to (negative)
    };

    // ---- Setting it up ----
    void addTone(Tone tone);
    void addHarmonic(Harmonic harmonic);
    // White Gaussian noise on every channel, independent between channels, RMS in dBFS (a
    // full-scale sine's RMS is 0 dBFS).
    void setNoise(double dbfs);
    // Every tone leaks into each of the other channels at this level relative to itself (dB).
    void setCrosstalk(double db);
    void setSeed(std::uint64_t seed);
    // Input channel's gain in dB (empty channel: every input); it scales everything on the
    // input but its offset.
    void setGain(std::optional<unsigned> channel, double db);
    // Input channel's delay in seconds (negative: earlier): its tones, harmonics, the crosstalk
    // it receives and the common noise are evaluated at t - delay.
    void setDelay(std::optional<unsigned> channel, double seconds);
    // Input channel's DC offset in units of full scale (signed).
    void setOffset(std::optional<unsigned> channel, double fullScale);
    // The static nonlinearity's K-th order term: a 0 dBFS tone's K-th harmonic stands DBC below
    // it (a_K = 2^(K-1) * 10^(DBC/20)).
    void addPoly(unsigned order, double dbc);
    // The same noise on every input, RMS in dBFS: a random-phase multisine of period
    // commonPeriod samples with a line of equal amplitude on every bin 1 .. commonPeriod/2 - 1.
    void setCommon(double dbfs);
    // 1/f noise on every input, independent between inputs: one-sided density at 1 kHz in
    // dBFS/Hz (a full-scale sine's power is 0 dB), a random-phase multisine of period
    // commonPeriod samples whose line m carries the power of its bin of that density.
    void setPink(double dbfsPerHz);

    // The period, in samples, of the common and the 1/f noise.
    static constexpr unsigned commonPeriod = 4096;

    // Applies one scenario word: tone=CH:HZ:DBFS (CH 0..7 or *), noise=DBFS, harmonic=K:DBC,
    // crosstalk=DB, seed=N, gain=CH:DB, delay=CH:NS, offset=CH:DBFS[:-], poly=K:DBC,
    // common=DBFS, pink=DBFS. Levels below the carrier (DBC, DB) may be given with or without
    // their minus sign. Returns false, changing nothing, for a word that is not one of these
    // or does not parse.
    bool applyWord(std::string_view word);

    // Whether anything was set: without a tone, noise or offset the ADC keeps its own test
    // pattern.
    bool active() const {
        return !tones_.empty() || noiseDbfs_ || commonDbfs_ || pinkDbfs_ || offsetSet_;
    }

    // Builds what the samples at this rate need (the common noise as each input's delay puts
    // it), so that the first sample asked for costs no more than the others. Samples at a
    // rate not prepared are right all the same: they build it first.
    void prepare(double sampleRateHz) const;

    // ---- The signal ----
    // Sample n of a channel before the ADC quantises it, in units of full scale.
    double value(unsigned channel, std::uint64_t n, double sampleRateHz) const;
    // The same sample as the ADC outputs it: a 24-bit two's-complement code in bits 23..0.
    std::uint32_t code(unsigned channel, std::uint64_t n, double sampleRateHz) const;
    // The code as a signed integer, -2^23 .. 2^23 - 1.
    std::int32_t signedCode(unsigned channel, std::uint64_t n, double sampleRateHz) const;

    const std::vector<Tone>& tones() const { return tones_; }
    const std::vector<Harmonic>& harmonics() const { return harmonics_; }
    std::optional<double> noiseDbfs() const { return noiseDbfs_; }
    std::optional<double> crosstalkDb() const { return crosstalkDb_; }

private:
    void buildPink();
    const std::vector<double>& commonTable(double sampleRateHz) const;
    void updateToneDelays();

    std::vector<Tone> tones_;
    std::vector<Harmonic> harmonics_;
    std::optional<double> noiseDbfs_;
    std::optional<double> crosstalkDb_;
    std::uint64_t seed_ = 1;
    // The levels as amplitudes, worked out once: the ADC asks for 195,000 samples a second.
    std::vector<double> toneAmplitudes_;
    std::vector<double> harmonicAmplitudes_;
    double noiseSigma_ = 0;
    double leak_ = 0;

    double gain_[channels] = {1, 1, 1, 1, 1, 1, 1, 1};
    double delaySeconds_[channels] = {};
    double offset_[channels] = {};
    bool offsetSet_ = false;
    struct PolyTerm {
        unsigned order;
        double coefficient;
    };
    std::vector<PolyTerm> poly_;
    std::optional<double> commonDbfs_;
    std::optional<double> pinkDbfs_;
    // Per tone, per channel: the channel's delay in turns of the tone, fmod(hz * delay, 1).
    std::vector<double> toneDelayTurns_;
    // One period of each channel's 1/f noise (channel-major), built when the word is applied.
    std::vector<double> pink_;
    // One period of the common noise as each channel sees it (its delay in samples depends on
    // the sample rate), built at the first sample asked for at a new rate.
    mutable double commonRateHz_ = 0;
    mutable std::vector<double> common_;
};

} // namespace sim
