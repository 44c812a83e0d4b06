/*
 * Builds the table of the seven range-table routines with their argument shapes, and reads an
 * image directory into ImageFiles. LoadImageFiles reads image.txt as a stream of keys, each
 * followed by its values, with addresses in hex. It matches each routine name against the table
 * and records which were given. It then checks the extent and that every routine has an address,
 * reads page.bin whole, and rejects an empty page or instruction list. Any failure throws
 * runtime_error naming the file at fault.
 */
#include "image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "range_table.h"

// A routine's name, from its declaration in the routines' header, so that a
// renamed routine stops this build. Which routines an image holds is the
// build's list (TESTBED_ROUTINES), which the extractor writes and
// LoadImageFiles holds to this table.
#define ROUTINE_NAME(routine) (static_cast<void>(sizeof(&routine)), #routine)

// Entries must stay in the order of Routine: ShapeOf indexes this array by the enum's value, and
// LoadImageFiles stores addresses at the matching index.
const RoutineShape Routines[RoutineCount] = {
    {Routine::Initialize, ROUTINE_NAME(RangeTableInitialize), {Argument::Table, Argument::Value}},
    {Routine::Append, ROUTINE_NAME(RangeTableAppend), {Argument::Table, Argument::Value, Argument::Value}},
    {Routine::CompareValue, ROUTINE_NAME(RangeCompareValue), {Argument::Entry, Argument::Value}},
    {Routine::Compare, ROUTINE_NAME(RangeCompare), {Argument::Entry, Argument::Entry}},
    {Routine::Find, ROUTINE_NAME(RangeTableFind), {Argument::Table, Argument::Value}},
    {Routine::FindInsertPosition, ROUTINE_NAME(RangeTableFindInsertPosition), {Argument::Table}},
    {Routine::Insert, ROUTINE_NAME(RangeTableInsert), {Argument::Table, Argument::Value, Argument::Value}},
};

const RoutineShape &ShapeOf(Routine routine)
{
    return Routines[static_cast<int>(routine)];
}

ImageFiles LoadImageFiles(const std::string &directory)
{
    ImageFiles image;
    std::ifstream manifest(directory + "/image.txt");
    if (!manifest) throw std::runtime_error(directory + "/image.txt: cannot be read");
    // Marks each routine given at least once; a repeated routine key just overwrites the earlier
    // address.
    bool found[RoutineCount] = {};
    std::string key;
    // A value that cannot be read puts the stream into its fail state, which ends this loop.
    while (manifest >> key) {
        if (key == "name") {
            manifest >> image.name;
        } else if (key == "convention") {
            std::string c;
            manifest >> c;
            if (c == "cdecl") image.convention = Convention::Cdecl;
            else if (c == "stdcall") image.convention = Convention::Stdcall;
            else if (c == "microsoft-x64") image.convention = Convention::MicrosoftX64;
            else if (c == "sysv-x64") image.convention = Convention::SystemVX64;
            else throw std::runtime_error(directory + "/image.txt: unknown convention " + c);
        } else if (key == "page") {
            // std::hex stays set on the stream, so each hex read switches back to std::dec
            // afterwards.
            manifest >> std::hex >> image.pageAddress >> std::dec;
        } else if (key == "extent") {
            manifest >> std::hex >> image.imageStart >> image.imageEnd >> std::dec;
        } else if (key == "routine") {
            std::string name;
            uint64_t address = 0;
            manifest >> name >> std::hex >> address >> std::dec;
            size_t i = 0;
            while (i < RoutineCount && name != Routines[i].name) i++;
            if (i == RoutineCount) {
                throw std::runtime_error(directory + "/image.txt: " + name + " is no routine the emulated runs know");
            }
            image.routines[i] = address;
            found[i] = true;
        } else if (key == "instruction") {
            uint64_t address = 0;
            manifest >> std::hex >> address >> std::dec;
            image.instructions.push_back(address);
        } else {
            throw std::runtime_error(directory + "/image.txt: unknown key " + key);
        }
    }
    // Also catches a manifest with no extent key, since both bounds then stay 0.
    if (image.imageEnd <= image.imageStart) {
        throw std::runtime_error(directory + "/image.txt: no extent of the image");
    }
    for (size_t i = 0; i < RoutineCount; i++) {
        if (!found[i]) throw std::runtime_error(directory + "/image.txt: no address for " + Routines[i].name);
    }
    std::ifstream page(directory + "/page.bin", std::ios::binary);
    if (!page) throw std::runtime_error(directory + "/page.bin: cannot be read");
    // Binary mode, so the bytes arrive untranslated.
    image.page.assign(std::istreambuf_iterator<char>(page), std::istreambuf_iterator<char>());
    if (image.page.empty()) throw std::runtime_error(directory + "/page.bin: empty");
    if (image.instructions.empty()) throw std::runtime_error(directory + "/image.txt: no instructions");
    return image;
}
