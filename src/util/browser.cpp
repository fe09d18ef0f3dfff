#include "util/browser.h"

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>

bool openInBrowser(const std::string& url) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
    if (size <= 1) {
        return false;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), size);
    // shell32.dll is loaded only here: it brings user32.dll, and a console program with user32
    // loaded gets no log-off or shut-down event (stopRequests.h). A program asked for no
    // browser keeps both.
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (shell == nullptr) {
        return false;
    }
    using ShellExecuteWFunction = decltype(&ShellExecuteW);
    const auto shellExecute = reinterpret_cast<ShellExecuteWFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(shell, "ShellExecuteW")));
    // The shell's "open" of an http address: the default browser. It answers a number above 32
    // when it started one.
    return shellExecute != nullptr &&
           reinterpret_cast<INT_PTR>(
               shellExecute(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

#else
#include <spawn.h>

extern char** environ;

bool openInBrowser(const std::string& url) {
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    return posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv),
                        environ) == 0;
}

#endif
