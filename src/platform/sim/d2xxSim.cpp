// The D2XX entry points of the simulated bench: each one hands its call to sim::bench().
#include "platform/sim/bench.h"
#include "usb/d2xx.h"

extern "C" {

FT_STATUS FT_API FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
    return sim::bench().openEx(arg, flags, handle);
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    return sim::bench().setBitMode(handle, mask, mode);
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                std::uint32_t writeTimeoutMs) {
    return sim::bench().setTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    return sim::bench().purge(handle, mask);
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t bytesToRead,
                         std::uint32_t* bytesReturned) {
    return sim::bench().read(handle, buffer, bytesToRead, bytesReturned);
}

FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    return sim::bench().eeProgram(handle, data);
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    return sim::bench().close(handle);
}

} // extern "C"
