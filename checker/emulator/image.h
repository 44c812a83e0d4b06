// What the emulated runs know of a built image: the seven routines with the
// shape of their arguments, and what extract_image.py took from the image
// (PAGE's bytes and link address, the image's extent, each routine's
// address, the calling convention of its routines, and the routines'
// instructions).
#ifndef IMAGE_H
#define IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// x86 cdecl and stdcall (the callee pops its arguments), x64 Microsoft and
// System V.
enum class Convention { Cdecl, Stdcall, MicrosoftX64, SystemVX64 };
inline bool IsWide(Convention c) { return c == Convention::MicrosoftX64 || c == Convention::SystemVX64; }

enum class Routine { Initialize, Append, CompareValue, Compare, Find, FindInsertPosition, Insert };

// An argument: a pointer to the table or to an entry, or a 32-bit value.
enum class Argument { Table, Entry, Value };

struct RoutineShape {
    Routine routine;
    const char *name;
    std::vector<Argument> arguments;
};

// The routines, in the order of Routine, with their arguments in order.
const size_t RoutineCount = 7;
extern const RoutineShape Routines[RoutineCount];
const RoutineShape &ShapeOf(Routine routine);

struct ImageFiles {
    std::string name;
    Convention convention = Convention::Cdecl;
    uint64_t pageAddress = 0;
    std::vector<uint8_t> page;
    // Where the image lies when loaded, from its first byte to past its last.
    uint64_t imageStart = 0, imageEnd = 0;
    uint64_t routines[RoutineCount] = {}; // each routine's address, in the order of Routine
    // The address of every instruction of the routines, as the checker's
    // model of their code found them (checker/routine_model.py).
    std::vector<uint64_t> instructions;
};
// Reads IMAGE-DIR/image.txt and IMAGE-DIR/page.bin; every routine the image
// names must be one of Routines, and every one of them named.
ImageFiles LoadImageFiles(const std::string &directory);

#endif // IMAGE_H
