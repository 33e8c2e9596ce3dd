#ifndef VPNPICK_QUOTE_H
#define VPNPICK_QUOTE_H

#include <string>

// Writes word as one POSIX shell word that the shell reads back byte for byte:
// inside single quotes nothing is special but the quote itself, which is
// closed, escaped and reopened as '\''.
std::string quote(const std::string &word);

#endif
