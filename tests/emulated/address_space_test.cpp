// Where the emulator places its table and stack beside an image
// (address_space.h): at its first base when the image leaves it free, else
// at the first clear one, each edge a page either way.
#include <cctype>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "address_space.h"

namespace {

struct Placement {
    const char *why;
    Span image;
    uint64_t table; // 0: no room
};

const Placement Placements[] = {
    {"x64 image above 4 GiB", {0x140000000, 0x140020000}, 0x40000000},
    {"ends where the page below the table begins", {0x3FF00000, 0x3FFFF000}, 0x40000000},
    {"ends one byte into the page below the table", {0x3FF00000, 0x3FFFF001}, 0x10000000},
    {"starts where the return page ends", {0x50101000, 0x50200000}, 0x40000000},
    {"starts on the return page's last byte", {0x50100FFF, 0x50200000}, 0x10000000},
    {"linked at the table's place", {0x40000000, 0x40008000}, 0x10000000},
    {"linked at the stack's place", {0x50000000, 0x50008000}, 0x10000000},
    {"over every base up to 0x40000000", {0x0FFFF000, 0x40008000}, 0x50000000},
    {"leaves room for the last base alone", {0x1000, 0xDFFFF000}, 0xE0000000},
    {"leaves no room below 4 GiB", {0x1000, 0xDFFFF001}, 0},
};

void PrintTo(const Placement &p, std::ostream *os)
{
    *os << p.why;
}

class PlaceClearOfTest : public ::testing::TestWithParam<Placement> {};

TEST_P(PlaceClearOfTest, TableAt)
{
    const Placement &p = GetParam();
    if (p.table == 0) {
        EXPECT_THROW(PlaceClearOf({p.image}), std::runtime_error);
    } else {
        EXPECT_EQ(PlaceClearOf({p.image}).table, p.table);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, PlaceClearOfTest, ::testing::ValuesIn(Placements),
                         [](const ::testing::TestParamInfo<Placement> &param) {
                             std::string name = param.param.why;
                             for (char &c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// The stack and the return page move with the table; PAGE counts as much as
// the image's extent, though the extent holds it in every image.
TEST(PlaceClearOf, MovesEveryRegionClearOfEachSpan)
{
    AddressSpace space = PlaceClearOf({{0x401000, 0x402000}, {0x40000000, 0x40001000}});
    EXPECT_EQ(space.table, 0x10000000u);
    EXPECT_EQ(space.stack, 0x20000000u);
    EXPECT_EQ(space.returnAddress, 0x20100000u);
    EXPECT_EQ(PlaceClearOf({{0x40000000, 0x40001000}, {0x401000, 0x402000}}).table, 0x10000000u);
}

} // namespace
