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

void fillProgramData(FT_PROGRAM_DATA& record) {
    record.Signature1 = 0x00000000;
    record.Signature2 = 0xFFFFFFFF;
    record.Version = 5; // the record layout with the FT232H fields
    record.VendorId = 0x0403;
    record.ProductId = 0x6014;
    record.Manufacturer = text("FTDI");
    record.ManufacturerId = text("FT");
    record.Description = text(moduleDescription);
    record.SerialNumber = text("FT000001");
    record.MaxPower = 500; // mA, bus powered
    record.PnP = 1;
    record.SelfPowered = 0;
    record.RemoteWakeup = 1;
    record.IsoIn = 0;
    record.IsoOut = 0;
    record.PullDownEnable = 1;
    record.SerNumEnable = 1;
    record.USBVersionEnable = 0;
    record.USBVersion = 0x0200;
    record.Rev5 = 1;
    record.SerNumEnableH = 1;
    record.Cbus4H = FT_232H_CBUS_TXRXLED;
    record.Cbus5H = FT_232H_CBUS_IOMODE; // CBUS bit-bang line 0
    record.Cbus6H = FT_232H_CBUS_IOMODE; // line 1: control-port data
    record.Cbus8H = FT_232H_CBUS_IOMODE; // line 2: control-port clock
    record.Cbus9H = FT_232H_CBUS_IOMODE; // line 3: control-port chip select
    record.IsFT1248H = 1;
    record.FT1248CpolH = 1;        // clock idles high
    record.FT1248LsbH = 0;         // most significant bit first
    record.FT1248FlowControlH = 0; // no flow control
    record.IsVCPH = 0;             // D2XX driver, not the virtual COM port
}

void UsbDevice::programEeprom() {
    fillProgramData(programData);
    ftStatus = FT_EE_Program(ftHandle, &programData);
    reportStatus("Did not program EEProm correctly.");
    std::printf("EEProm programmed successfully\n");
}
