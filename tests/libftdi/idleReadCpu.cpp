// Processor time of a read that waits its whole time-out for bytes that never come: the
// libftdi layer on the steady clock against the virtual UM232H with its ADC detached, so the
// chip answers every transfer with its status bytes when its latency timer runs out, as a
// real idle FT232H does. Run it under umockdev-wrapper:
//
//   umockdev-wrapper build/ci/tests/libftdi/idleReadCpu [time-out ms, default 5000]
//
// It prints the wall time of the read and the processor time of the reading thread and of
// the whole process (which includes the model answering on umockdev's worker thread).
#include "libftdi/virtualFt232h.h"
#include "usb/d2xx.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double processCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
    const auto timeoutMs = static_cast<std::uint32_t>(argc > 1 ? std::atoi(argv[1]) : 5000);
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    module.bench().setAdcAttached(false);
    FT_HANDLE handle = nullptr;
    char description[] = "UM232H";
    if (FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle) != FT_OK ||
        FT_SetTimeouts(handle, timeoutMs, 1000) != FT_OK) {
        std::fprintf(stderr, "idleReadCpu: the virtual module did not open\n");
        return 1;
    }
    unsigned char buffer[50];
    std::uint32_t got = 0;
    const double thread0 = threadCpuMs();
    const double process0 = processCpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    const FT_STATUS status = FT_Read(handle, buffer, sizeof buffer, &got);
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    const double threadMs = threadCpuMs() - thread0;
    const double processMs = processCpuMs() - process0;
    FT_Close(handle);
    std::printf("read of 50 bytes, time-out %u ms: status %u, %u bytes, %.0f ms wall\n", timeoutMs,
                status, got, wallMs);
    std::printf("processor time: reading thread %.1f ms (%.2f%% of a core), whole process "
                "%.1f ms (%.2f%%)\n",
                threadMs, 100 * threadMs / wallMs, processMs, 100 * processMs / wallMs);
    return status == FT_OK && got == 0 ? 0 : 1;
}
