// Every operator new in the program that links allocationCount.cpp is counted.
#pragma once

#include <cstdint>

std::uint64_t allocationCount();
