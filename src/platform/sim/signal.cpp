#include "platform/sim/signal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

namespace sim {

namespace {

// A sine of amplitude 1 at `cycles` (tone frequency / sample rate) at sample n. The phase is
// reduced to one cycle before it is scaled, so late samples are as exact as early ones.
double sine(double cycles, std::uint64_t n) {
    const double turns = std::fmod(cycles * static_cast<double>(n), 1.0);
    return std::sin(2.0 * std::numbers::pi * turns);
}

// splitmix64's finaliser: a bijective mix, so (seed, channel, n) map to independent-looking
// 64-bit values in any order of evaluation.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A standard normal deviate for (seed, channel, n), by the Box-Muller transform of two
// uniform deviates in (0, 1].
double gaussian(std::uint64_t seed, unsigned channel, std::uint64_t n) {
    const std::uint64_t a = mix(mix(seed ^ (std::uint64_t{channel} << 56)) ^ n);
    const std::uint64_t b = mix(a);
    const double u1 = (static_cast<double>(a >> 11) + 1.0) * 0x1.0p-53;
    const double u2 = static_cast<double>(b >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

double amplitude(double db) {
    return std::pow(10.0, db / 20.0);
}

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // std::from_chars for double is not in every standard library this project builds with
    // (mingw's), so strtod on a terminated copy.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

template <typename T> std::optional<T> parseUnsigned(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits "a:b:c" into exactly `count` fields.
std::optional<std::vector<std::string_view>> fields(std::string_view text, std::size_t count) {
    std::vector<std::string_view> result;
    while (true) {
        const std::size_t colon = text.find(':');
        result.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) {
            break;
        }
        text = text.substr(colon + 1);
    }
    if (result.size() != count) {
        return std::nullopt;
    }
    return result;
}

} // namespace

void Signal::addTone(Tone tone) {
    tones_.push_back(tone);
    toneAmplitudes_.push_back(amplitude(tone.dbfs));
}

void Signal::addHarmonic(Harmonic harmonic) {
    harmonics_.push_back(harmonic);
    harmonicAmplitudes_.push_back(amplitude(harmonic.dbc));
}

void Signal::setNoise(double dbfs) {
    noiseDbfs_ = dbfs;
    // A full-scale sine's RMS is 1/sqrt(2) of full scale.
    noiseSigma_ = amplitude(dbfs) * std::numbers::sqrt2 / 2.0;
}

void Signal::setCrosstalk(double db) {
    crosstalkDb_ = db;
    leak_ = amplitude(db);
}

bool Signal::applyWord(std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    if (key == "tone") {
        const auto f = fields(value, 3);
        if (!f) {
            return false;
        }
        Tone tone{};
        if ((*f)[0] != "*") {
            const auto channel = parseUnsigned<unsigned>((*f)[0]);
            if (!channel || *channel >= channels) {
                return false;
            }
            tone.channel = *channel;
        }
        const auto hz = parseDouble((*f)[1]);
        const auto dbfs = parseDouble((*f)[2]);
        if (!hz || *hz < 0 || !dbfs) {
            return false;
        }
        tone.hz = *hz;
        tone.dbfs = *dbfs;
        addTone(tone);
        return true;
    }
    if (key == "harmonic") {
        const auto f = fields(value, 2);
        if (!f) {
            return false;
        }
        const auto order = parseUnsigned<unsigned>((*f)[0]);
        const auto dbc = parseDouble((*f)[1]);
        if (!order || *order < 2 || !dbc) {
            return false;
        }
        addHarmonic({*order, -std::fabs(*dbc)});
        return true;
    }
    if (key == "noise") {
        const auto dbfs = parseDouble(value);
        if (!dbfs) {
            return false;
        }
        setNoise(*dbfs);
        return true;
    }
    if (key == "crosstalk") {
        const auto db = parseDouble(value);
        if (!db) {
            return false;
        }
        setCrosstalk(-std::fabs(*db));
        return true;
    }
    if (key == "seed") {
        const auto seed = parseUnsigned<std::uint64_t>(value);
        if (!seed) {
            return false;
        }
        setSeed(*seed);
        return true;
    }
    return false;
}

double Signal::value(unsigned channel, std::uint64_t n, double sampleRateHz) const {
    double sum = 0.0;
    for (std::size_t t = 0; t < tones_.size(); ++t) {
        const Tone& tone = tones_[t];
        const bool own = !tone.channel || *tone.channel == channel;
        if (!own && leak_ == 0.0) {
            continue;
        }
        const double cycles = tone.hz / sampleRateHz;
        const double a = toneAmplitudes_[t];
        if (own) {
            // The harmonics are the converter's own distortion of the tone on its input.
            sum += a * sine(cycles, n);
            for (std::size_t h = 0; h < harmonics_.size(); ++h) {
                sum += a * harmonicAmplitudes_[h] * sine(cycles * harmonics_[h].order, n);
            }
        }
        if (leak_ != 0.0) {
            // A tone on every channel leaks from each of the seven others as well.
            const unsigned sources = tone.channel ? (own ? 0u : 1u) : channels - 1;
            sum += sources * leak_ * a * sine(cycles, n);
        }
    }
    if (noiseDbfs_) {
        sum += noiseSigma_ * gaussian(seed_, channel, n);
    }
    return sum;
}

std::int32_t Signal::signedCode(unsigned channel, std::uint64_t n, double sampleRateHz) const {
    const double scaled = std::round(value(channel, n, sampleRateHz) * codesPerFullScale);
    const double clipped = std::fmin(std::fmax(scaled, -codesPerFullScale), codesPerFullScale - 1);
    return static_cast<std::int32_t>(clipped);
}

std::uint32_t Signal::code(unsigned channel, std::uint64_t n, double sampleRateHz) const {
    return static_cast<std::uint32_t>(signedCode(channel, n, sampleRateHz)) & 0xFFFFFFu;
}

} // namespace sim
