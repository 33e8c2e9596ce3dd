// Built with the program's flags and linked as it is, into a module that is
// never loaded: code in which each hardening flag leaves a mark that the
// package test can look for, in what the compiler generated, at the link
// under link-time optimisation. The program itself shows some of them
// nowhere: its only copies are libstdc++'s, which fortify cannot see, it has
// no frame large enough for stack clash probes, and the start files it is
// linked with may lack the control-flow property.
#include <cstddef>
#include <cstring>

// As though something read the buffer, so that no optimiser drops the
// writes into it.
void sink(char *buf)
{
    asm volatile("" : : "r"(buf) : "memory");
}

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
