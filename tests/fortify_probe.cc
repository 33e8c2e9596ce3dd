// Built with the program's flags, never linked: a copy into a buffer of known
// size, which a fortified build turns into a checked __memcpy_chk. The program
// itself has no such call (its copies are libstdc++'s, which fortify cannot
// see), so this is where the package test finds out that fortify is on.
#include <cstddef>
#include <cstring>

void sink(char *buf);

void probe(const char *src, std::size_t n)
{
    char buf[16];
    std::memcpy(buf, src, n);
    sink(buf);
}
