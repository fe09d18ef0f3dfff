// What a bench signal generator feeds the simulated ADC's eight inputs: sine tones, their
// harmonics, white Gaussian noise and crosstalk between channels. Every figure an analyser
// measures on it has a known true value.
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
    void setSeed(std::uint64_t seed) { seed_ = seed; }

    // Applies one scenario word: tone=CH:HZ:DBFS (CH 0..7 or *), noise=DBFS, harmonic=K:DBC,
    // crosstalk=DB, seed=N. Levels below the carrier (DBC, DB) may be given with or without
    // their minus sign. Returns false, changing nothing, for a word that is not one of these
    // or does not parse.
    bool applyWord(std::string_view word);

    // Whether anything was set: without a tone or noise the ADC keeps its own test pattern.
    bool active() const { return !tones_.empty() || noiseDbfs_.has_value(); }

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
};

} // namespace sim
