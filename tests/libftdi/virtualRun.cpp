// The tool's whole run, as main performs it, on the libftdi layer against the virtual UM232H
// on virtual time. Run it under umockdev-wrapper; the argument chooses the module:
// "configured" (as this tool leaves one, the default) or "fresh" (from the factory).
#include "board/adcBoard.h"
#include "libftdi/virtualFt232h.h"

#include <memory>
#include <string>

int main(int argc, char** argv) {
    const bool fresh = argc > 1 && std::string(argv[1]) == "fresh";
    sim::VirtualFt232h module(fresh ? sim::Bench::Scenario::FactoryFresh
                                    : sim::Bench::Scenario::Configured);
    auto board = std::make_unique<AdcBoard>();
    board->initialize();
    board->capture();
    board.reset();
    return 0;
}
