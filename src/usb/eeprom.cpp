// The module's EEPROM is rewritten on every run with one fixed configuration: the USB strings
// (the product description is what the tool opens the module by), ACBUS5, 6, 8 and 9 in I/O
// mode so that CBUS bit-bang can drive them, and the ADBUS interface in FT1248 mode for the
// D2XX driver. A new CBUS setting takes effect when the module is next plugged in.
#include "usb/eeprom.h"

#include "usb/usbDevice.h"

#include <cstdio>

FT_PROGRAM_DATA programData;

namespace {
// The library only reads the strings, during the call.
char* text(const char* s) {
    return const_cast<char*>(s);
}
} // namespace

void UsbDevice::programEeprom() {
    programData.Signature1 = 0x00000000;
    programData.Signature2 = 0xFFFFFFFF;
    programData.Version = 5; // the record layout with the FT232H fields
    programData.VendorId = 0x0403;
    programData.ProductId = 0x6014;
    programData.Manufacturer = text("FTDI");
    programData.ManufacturerId = text("FT");
    programData.Description = text(moduleDescription);
    programData.SerialNumber = text("FT000001");
    programData.MaxPower = 500; // mA, bus powered
    programData.PnP = 1;
    programData.SelfPowered = 0;
    programData.RemoteWakeup = 1;
    programData.IsoIn = 0;
    programData.IsoOut = 0;
    programData.PullDownEnable = 1;
    programData.SerNumEnable = 1;
    programData.USBVersionEnable = 0;
    programData.USBVersion = 0x0200;
    programData.Rev5 = 1;
    programData.SerNumEnableH = 1;
    programData.Cbus4H = FT_232H_CBUS_TXRXLED;
    programData.Cbus5H = FT_232H_CBUS_IOMODE; // CBUS bit-bang line 0
    programData.Cbus6H = FT_232H_CBUS_IOMODE; // line 1: control-port data
    programData.Cbus8H = FT_232H_CBUS_IOMODE; // line 2: control-port clock
    programData.Cbus9H = FT_232H_CBUS_IOMODE; // line 3: control-port chip select
    programData.IsFT1248H = 1;
    programData.FT1248CpolH = 1;        // clock idles high
    programData.FT1248LsbH = 0;         // most significant bit first
    programData.FT1248FlowControlH = 0; // no flow control
    programData.IsVCPH = 0;             // D2XX driver, not the virtual COM port

    ftStatus = FT_EE_Program(ftHandle, &programData);
    reportStatus("Did not program EEProm correctly.");
    std::printf("EEProm programmed successfully\n");
}
