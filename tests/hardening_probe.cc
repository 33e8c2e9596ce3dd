// Built with the program's flags, never linked: code in which each hardening
// flag leaves a mark that the package test can look for. The program itself
// shows some of them nowhere: its only copies are libstdc++'s, which fortify
// cannot see, it has no frame large enough for stack clash probes, and the
// start files it is linked with may lack the control-flow property.
#include <cstddef>
#include <cstring>

void sink(char *buf);

// A copy into a buffer of known size: fortify makes it a checked __memcpy_chk.
void probe(const char *src, std::size_t n)
{
    char buf[16];
    std::memcpy(buf, src, n);
    sink(buf);
}

// A frame of many pages: stack clash protection touches each page in turn.
void bigframe()
{
    char big[1 << 16];
    sink(big);
}
