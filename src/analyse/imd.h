// Intermodulation distortion: a channel that carries two tones, measured as the two-tone tests of
// IEC 60268-3 measure it (the modulation method of SMPTE RP120 and DIN 45403, and the
// difference-frequency method of the CCIF twin tone), from its averaged power spectrum.
//
// docs/measurements.md ("Intermodulation") gives the thresholds, the formulas and the notes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace analyse {

struct ChannelFigures;
struct Settings;
class Window;

// The shape of a two-tone signal.
enum class ImdKind {
    None,  // two tones that fit neither test: their levels only
    Smpte, // f1 low and 6 to 18 dB above f2, f2 at least 8 f1 (SMPTE RP120, DIN 45403)
    Ccif,  // two tones within 3 dB, f2 - f1 at most f1 / 4 (CCIF twin tone)
};

// One intermodulation product, in the band (folded back from above half the sample rate).
struct ImdProduct {
    unsigned order;    // 2 or 3
    std::string label; // "f2-f1", "2f1-f2", ...
    double hz;
    std::optional<double> dbfs; // empty when below the noise or on another component
    std::optional<double> db;   // relative to the test's reference (see Intermodulation)
    // Not clearly above the noise its bins hold: `dbfs` and `db` are empty, boundDb bounds it.
    bool belowNoise = false;
    std::optional<double> boundDb;
    double power = 0;    // mean square, full-scale units (0 unless measured)
    std::size_t bin = 0; // the spectrum bin nearest to it
};

// A combined figure in dB: an order's products summed, or the orders together.
struct ImdFigure {
    std::optional<double> db;
    bool isBound = false; // no product of it stands above the noise: db is an upper bound
};

struct Intermodulation {
    ImdKind kind = ImdKind::None;
    // f1 is the lower frequency. Levels are each tone's main lobe less the noise it holds.
    double f1Hz = 0;
    double f2Hz = 0;
    double f1Dbfs = 0;
    double f2Dbfs = 0;
    // SMPTE: relative to f2's amplitude; CCIF: to the sum of the two tones' amplitudes.
    std::vector<ImdProduct> products;
    // SMPTE: modulation distortion of 2nd order (f2 +- f1) and 3rd order (f2 +- 2 f1), each the
    // sum of its two sidebands' amplitudes over f2's; total: the two orders' root-sum-square.
    ImdFigure md2, md3, mdTotal;
    // CCIF: difference-frequency distortion of 2nd order (f2 - f1) and 3rd order (2 f1 - f2 and
    // 2 f2 - f1, amplitudes summed), over the sum of the two tones' amplitudes.
    ImdFigure dfd2, dfd3;
    // The bins the tones and products are read from, for plots.
    std::size_t f1Bin = 0;
    std::size_t f2Bin = 0;
};

// "smpte", "ccif", or empty for two tones of neither shape.
const char* imdKindName(ImdKind kind);

// Looks for a second tone beside the channel's fundamental in its averaged power spectrum (the
// channel's, N/2 + 1 bins, as measureChannel read it) and fills `figures.imd` when there is one.
// A channel measured as SMPTE or CCIF loses the single-tone figures that would misread it (THD,
// THD+N, SINAD, ENOB, SNR, SFDR, its harmonics and the not-a-sine note); its noise leaves out
// both tones and their products. Single-tone channels are left as they are.
void measureIntermodulation(ChannelFigures& figures, std::span<const double> spectrum,
                            const Settings& settings, const Window& window);

} // namespace analyse
