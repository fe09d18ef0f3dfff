// The D2XX entry points of the simulated bench: each one hands its call to sim::bench().
//
// Calls are taken one at a time, as a recorder reads on one thread while another asks for the
// queue status or closes the module: a call that arrives while a read waits for its bytes is
// answered after that read.
#include "platform/sim/bench.h"
#include "usb/d2xx.h"

#if defined(_WIN32)
// mingw-w64's win32 thread model has no std::mutex: the DLL takes Windows' own lock.
#include <windows.h>
#else
#include <mutex>
#endif

namespace {

#if defined(_WIN32)
SRWLOCK callLock = SRWLOCK_INIT;
class OneCallAtATime {
public:
    OneCallAtATime() { AcquireSRWLockExclusive(&callLock); }
    ~OneCallAtATime() { ReleaseSRWLockExclusive(&callLock); }
    OneCallAtATime(const OneCallAtATime&) = delete;
    OneCallAtATime& operator=(const OneCallAtATime&) = delete;
};
#else
std::mutex callMutex;
class OneCallAtATime {
public:
    OneCallAtATime() : lock_(callMutex) {}

private:
    std::lock_guard<std::mutex> lock_;
};
#endif

template <typename F> FT_STATUS answer(F&& call) {
    const OneCallAtATime serialised;
    return call(sim::bench());
}

} // namespace

extern "C" {

FT_STATUS FT_API FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
    return answer([&](sim::Bench& b) { return b.openEx(arg, flags, handle); });
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    return answer([&](sim::Bench& b) { return b.setBitMode(handle, mask, mode); });
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                std::uint32_t writeTimeoutMs) {
    return answer(
        [&](sim::Bench& b) { return b.setTimeouts(handle, readTimeoutMs, writeTimeoutMs); });
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    return answer([&](sim::Bench& b) { return b.purge(handle, mask); });
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t bytesToRead,
                         std::uint32_t* bytesReturned) {
    return answer(
        [&](sim::Bench& b) { return b.read(handle, buffer, bytesToRead, bytesReturned); });
}

FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    return answer([&](sim::Bench& b) { return b.eeProgram(handle, data); });
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    return answer([&](sim::Bench& b) { return b.close(handle); });
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t latencyMs) {
    return answer([&](sim::Bench& b) { return b.setLatencyTimer(handle, latencyMs); });
}

FT_STATUS FT_API FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inTransferSize,
                                     std::uint32_t outTransferSize) {
    return answer(
        [&](sim::Bench& b) { return b.setUsbParameters(handle, inTransferSize, outTransferSize); });
}

FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    return answer([&](sim::Bench& b) { return b.getQueueStatus(handle, rxBytes); });
}

FT_STATUS FT_API FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    return answer([&](sim::Bench& b) { return b.eeRead(handle, data); });
}

FT_STATUS FT_API FT_CreateDeviceInfoList(std::uint32_t* count) {
    return answer([&](sim::Bench& b) { return b.createDeviceInfoList(count); });
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags,
                                        std::uint32_t* type, std::uint32_t* id,
                                        std::uint32_t* locationId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    return answer([&](sim::Bench& b) {
        return b.getDeviceInfoDetail(index, flags, type, id, locationId, serialNumber, description,
                                     handle);
    });
}

} // extern "C"
