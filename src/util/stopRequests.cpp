#include "util/stopRequests.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace stopRequests {

namespace {

std::atomic<std::atomic<bool>*> stopFlag{nullptr};

void requestStop() {
    if (std::atomic<bool>* flag = stopFlag.load()) {
        flag->store(true);
    }
}

#if defined(_WIN32)

// Windows ends a process about 5 s after the console window is closed (and after a log-off or
// shut-down event): waiting longer wins nothing.
constexpr DWORD holdForMs = 5000;

// Set by finished(); manual reset, so that every waiting handler sees it.
HANDLE finishedEvent = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        requestStop();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: it returns once the files are written.
        requestStop();
        if (finishedEvent != nullptr) {
            WaitForSingleObject(finishedEvent, holdForMs);
        }
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void install(std::atomic<bool>& stop) {
    stopFlag.store(&stop);
    if (finishedEvent == nullptr) {
        finishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void finished() {
    if (finishedEvent != nullptr) {
        SetEvent(finishedEvent);
    }
}

#else

extern "C" void onStopSignal(int) {
    requestStop();
}

} // namespace

void install(std::atomic<bool>& stop) {
    stopFlag.store(&stop);
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // The terminal closed or the SSH connection dropped: the recording ends as on Ctrl-C, with
    // its header and sidecar written.
    std::signal(SIGHUP, onStopSignal);
    // ... and a message to a terminal or pipe that is gone fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void finished() {}

#endif

} // namespace stopRequests
