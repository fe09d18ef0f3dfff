// The ADCBOARD_SIM words: a scenario for the simulated bench, chosen from the environment.
//
//   absent                 no module on the bus
//   fresh                  a factory-fresh module (set first, whatever the order of the words)
//   noadc                  the ADC's outputs are not connected
//   short=N                reads deliver N bytes in all
//   unplug=N               the module vanishes after the N-th library call (0: from the start)
//   fail=NAME:STATUS[:N]   the N-th call of FT_NAME fails with STATUS (N 0 or none: every call);
//                          NAME without the FT_ prefix: OpenEx, SetBitMode, EE_Program, ...
//   lose=OFFSET:COUNT      the module loses COUNT bytes at stream byte OFFSET, counted from the
//                          first byte a read can return after the ADC's last register write
//                          (or a purge after it)
//   stall=MS[:N]           the N-th read (default the first) after the ADC's last register
//                          write (or a purge after it) is held MS ms before it is answered,
//                          so the receive buffer overflows if MS is long enough
//   ppm=N                  the ADC's crystal runs N ppm fast (negative: slow, -10000..10000)
//                          against the host's clock
//   tone=CH:HZ:DBFS        a sine on channel CH (0..7, or * for every channel), HZ at the ADC's
//                          actual sample rate (24414.0625 Hz by default), peak level in dBFS
//   harmonic=K:DBC         the K-th harmonic of every tone, DBC below it
//   noise=DBFS             white Gaussian noise on every channel, RMS in dBFS
//   crosstalk=DB           every tone leaks into the other channels, DB below itself
//   seed=N                 the noise's seed (default 1)
//   gain=CH:DB             input CH's gain (CH 0..7 or *): everything on it but its offset
//   delay=CH:NS            input CH's exact delay in ns (negative: earlier): tones, harmonics,
//                          crosstalk received and the common noise
//   offset=CH:DBFS[:-]     a DC offset of 10^(DBFS/20) of full scale (:- negative)
//   poly=K:DBC             y = x + a_K x^K on each input's sum, a_K = 2^(K-1) 10^(DBC/20)
//   common=DBFS            the same noise on every input (then its gain and delay), RMS in dBFS
//   pink=DBFS              1/f noise on every input, its density at 1 kHz in dBFS/Hz
//                          Without tone, noise, common, pink or offset words the ADC outputs
//                          its test pattern.
#pragma once

#include <iosfwd>
#include <string_view>

namespace sim {

class Bench;

// Applies the words to `bench`. Words it does not understand are reported, one line each, on
// `warnings` and otherwise ignored.
void configure(Bench& bench, std::string_view words, std::ostream& warnings);

} // namespace sim
