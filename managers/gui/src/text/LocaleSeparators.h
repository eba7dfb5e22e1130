#pragma once
// The user's number separators, as the machine's locale gives them. The formatters take them from here,
// the one place that asks.
#include <string>

struct TLocaleSeparators {
    std::string Decimal = ".";   // UTF-8
    std::string Thousands = ","; // UTF-8
};

// The separators of the machine user's default locale.
TLocaleSeparators LocaleSeparators();
