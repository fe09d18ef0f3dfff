// adcboard: one fixed run of the bench. Opens the UM232H, rewrites its EEPROM so four CBUS
// lines are I/O, configures the ADC over the bit-banged control port for 24414 Hz, reads one
// block of the ADC's stream into dataBuffer.txt and closes the module.
//
// Failures are reported on standard output as they happen and the run always goes on to its
// end; the exit status is 0 in every case.
#include "app/adcBoard.h"

int main() {
    {
        // The board is a little over 256 KiB, almost all of it the receive buffer. Linux gives
        // the main thread 8 MiB of stack by default; Windows gives it only what the executable
        // reserves, so the Windows builds reserve 3,000,000 bytes (adcboard_add_tool in
        // CMakeLists.txt).
        AdcBoard board;
        board.initialize();
        board.capture();
    }
    return 0;
}
