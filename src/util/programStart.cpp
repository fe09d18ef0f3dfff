#include "util/programStart.h"

#if defined(_WIN32)
#include <windows.h>

// The C runtime's own parse of the wide command line (msvcrt.dll; what the runtime does for a
// wmain program), by the same rules as the narrow argv. CommandLineToArgvW would do as well,
// but lives in shell32.dll, which loads user32.dll: a console program with user32 loaded gets
// no CTRL_LOGOFF_EVENT or CTRL_SHUTDOWN_EVENT (stopRequests.h). The last argument is the
// runtime's _startupinfo, a struct of one int.
extern "C" __declspec(dllimport) int __cdecl __wgetmainargs(int* argc, wchar_t*** argv,
                                                            wchar_t*** environment,
                                                            int expandWildcards, int* startInfo);

namespace {

std::string toUtf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

} // namespace

ProgramStart::ProgramStart(int& argc, char**& argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    int newMode = 0;
    if (__wgetmainargs(&count, &wide, &environment, 0, &newMode) == 0 && wide != nullptr &&
        count == argc) {
        for (int i = 0; i < count; ++i) {
            arguments_.push_back(toUtf8(wide[i]));
        }
        for (std::string& a : arguments_) {
            pointers_.push_back(a.data());
        }
        pointers_.push_back(nullptr);
        argv = pointers_.data();
    }
    // 0 when the program has no console (its output all redirected, or started detached).
    previousOutputCodePage_ = GetConsoleOutputCP();
    if (previousOutputCodePage_ != 0 && previousOutputCodePage_ != CP_UTF8) {
        SetConsoleOutputCP(CP_UTF8);
    }
}

ProgramStart::~ProgramStart() {
    // The console is the user's: cmd.exe shows what comes after in the code page it had.
    if (previousOutputCodePage_ != 0 && previousOutputCodePage_ != CP_UTF8) {
        SetConsoleOutputCP(previousOutputCodePage_);
    }
}

#else

ProgramStart::ProgramStart(int&, char**&) {}

ProgramStart::~ProgramStart() = default;

#endif
