/*
 * Wraps a word in single quotes, so that a POSIX shell reads it literally.
 */
#include "quote.h"

std::string quote(const std::string &word)
{
    std::string quoted = "'";
    for (const char c : word) {
        // A backslash is literal inside single quotes, so the quotes are closed, an escaped one
        // added and new ones opened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}
