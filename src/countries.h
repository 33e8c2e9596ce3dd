#ifndef VPNPICK_COUNTRIES_H
#define VPNPICK_COUNTRIES_H

#include <map>
#include <string>

// Fills countries with the built-in table from two-letter code to English
// country name.
void fillcountries(std::map<std::string, std::string> &countries);

// The country name for a directory entry: its first two bytes (the whole name
// when shorter) looked up as they are, with no case folding, so that only
// names that begin with a lower-case code are labelled. Unknown codes give
// the empty string.
const std::string &countryof(const std::map<std::string, std::string> &countries,
                             const std::string &name);

#endif
