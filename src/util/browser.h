// Opening a page in the user's default browser: xdg-open on Linux, the shell's "open" on
// Windows. Returns at once; false when no browser could be asked (the caller then tells the
// user to open the address).
#pragma once

#include <string>

bool openInBrowser(const std::string& url);
