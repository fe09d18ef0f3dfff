// What every program does first. On Windows: its arguments in UTF-8, taken from the wide
// command line (the narrow argv the C runtime builds is in the code page of the day, which
// cannot hold every name: without the UTF-8 code page of the programs' manifest, on Windows
// before 10 1903, a folder named in Greek or Japanese would be lost), and the console set to
// show the UTF-8 the programs print, as it was again when the program ends. On Linux the
// arguments are UTF-8 (or bytes) already, and nothing is done.
#pragma once

#include <string>
#include <vector>

class ProgramStart {
public:
    // Replaces argc and argv, for as long as this object lives, with the UTF-8 arguments.
    ProgramStart(int& argc, char**& argv);
    ~ProgramStart();
    ProgramStart(const ProgramStart&) = delete;
    ProgramStart& operator=(const ProgramStart&) = delete;

#if defined(_WIN32)
private:
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
    unsigned previousOutputCodePage_ = 0;
#endif
};
