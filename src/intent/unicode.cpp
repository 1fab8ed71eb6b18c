/*
 * Maps the case of UTF-8 text and trims Unicode white space. map_case walks the bytes: ASCII bytes
 * go through a per-byte function, and every other sequence is decoded and its code point handed to
 * append_mapped. append_mapped looks first in a sorted table of mappings to several code points,
 * then in a sorted table of one-to-one runs, and leaves unmapped code points unchanged.
 * unicode_to_lower and unicode_to_upper only choose the table pair and the ASCII function.
 * trim_unicode_white_space decodes from both ends with the same decoder and returns a view into
 * its input.
 */
#include "intent/unicode.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace quorvell {
namespace {

// One-to-one mappings come in runs: `count` code points from `first`, `stride` apart, each
// moving by `delta`. Most alphabets alternate upper and lower case (stride 2) or keep the two
// cases in blocks (stride 1), so a few hundred runs cover the whole table.
struct CaseRun {
    // Runs must be sorted ascending by this field across the table, since append_mapped
    // binary-searches on it.
    char32_t first;
    // This is the number of mapped code points, not the span: a run covers first through first +
    // (count - 1) * stride, so {0x0100, 24, 2, 1} ends at 0x0100 + 23 * 2 = 0x012E.
    std::uint16_t count;
    // The offset is divided by this in append_mapped, so it must never be 0; the tables use only 1
    // and 2.
    std::uint8_t stride;
    // Signed and added to the code point, so negative values map downward.
    std::int32_t delta;
};

// A code point whose mapping is several code points (unused slots are 0).
struct CaseExpansion {
    // Sort key for the binary search in append_mapped; entries must stay unique and in ascending
    // order.
    char32_t code_point;
    // Three slots hold the longest expansion; a two-code-point mapping fills the first two.
    char32_t mapped[3];
};

// Generated from the Unicode Character Database (UnicodeData and the unconditional
// SpecialCasing mappings).
// 181 runs of one-to-one mappings: first code point, count, stride, delta.
constexpr CaseRun kLowerRuns[] = {
    {0x0041, 26, 1, 32},
    {0x00C0, 23, 1, 32},
    {0x00D8, 7, 1, 32},
    {0x0100, 24, 2, 1},
    {0x0132, 3, 2, 1},
    {0x0139, 8, 2, 1},
    {0x014A, 23, 2, 1},
    {0x0178, 1, 1, -121},
    {0x0179, 3, 2, 1},
    {0x0181, 1, 1, 210},
    {0x0182, 2, 2, 1},
    {0x0186, 1, 1, 206},
    {0x0187, 1, 1, 1},
    {0x0189, 2, 1, 205},
    {0x018B, 1, 1, 1},
    {0x018E, 1, 1, 79},
    {0x018F, 1, 1, 202},
    {0x0190, 1, 1, 203},
    {0x0191, 1, 1, 1},
    {0x0193, 1, 1, 205},
    {0x0194, 1, 1, 207},
    {0x0196, 1, 1, 211},
    {0x0197, 1, 1, 209},
    {0x0198, 1, 1, 1},
    {0x019C, 1, 1, 211},
    {0x019D, 1, 1, 213},
    {0x019F, 1, 1, 214},
    {0x01A0, 3, 2, 1},
    {0x01A6, 1, 1, 218},
    {0x01A7, 1, 1, 1},
    {0x01A9, 1, 1, 218},
    {0x01AC, 1, 1, 1},
    {0x01AE, 1, 1, 218},
    {0x01AF, 1, 1, 1},
    {0x01B1, 2, 1, 217},
    {0x01B3, 2, 2, 1},
    {0x01B7, 1, 1, 219},
    {0x01B8, 1, 1, 1},
    {0x01BC, 1, 1, 1},
    {0x01C4, 1, 1, 2},
    {0x01C5, 1, 1, 1},
    {0x01C7, 1, 1, 2},
    {0x01C8, 1, 1, 1},
    {0x01CA, 1, 1, 2},
    {0x01CB, 9, 2, 1},
    {0x01DE, 9, 2, 1},
    {0x01F1, 1, 1, 2},
    {0x01F2, 2, 2, 1},
    {0x01F6, 1, 1, -97},
    {0x01F7, 1, 1, -56},
    {0x01F8, 20, 2, 1},
    {0x0220, 1, 1, -130},
    {0x0222, 9, 2, 1},
    {0x023A, 1, 1, 10795},
    {0x023B, 1, 1, 1},
    {0x023D, 1, 1, -163},
    {0x023E, 1, 1, 10792},
    {0x0241, 1, 1, 1},
    {0x0243, 1, 1, -195},
    {0x0244, 1, 1, 69},
    {0x0245, 1, 1, 71},
    {0x0246, 5, 2, 1},
    {0x0370, 2, 2, 1},
    {0x0376, 1, 1, 1},
    {0x037F, 1, 1, 116},
    {0x0386, 1, 1, 38},
    {0x0388, 3, 1, 37},
    {0x038C, 1, 1, 64},
    {0x038E, 2, 1, 63},
    {0x0391, 17, 1, 32},
    {0x03A3, 9, 1, 32},
    {0x03CF, 1, 1, 8},
    {0x03D8, 12, 2, 1},
    {0x03F4, 1, 1, -60},
    {0x03F7, 1, 1, 1},
    {0x03F9, 1, 1, -7},
    {0x03FA, 1, 1, 1},
    {0x03FD, 3, 1, -130},
    {0x0400, 16, 1, 80},
    {0x0410, 32, 1, 32},
    {0x0460, 17, 2, 1},
    {0x048A, 27, 2, 1},
    {0x04C0, 1, 1, 15},
    {0x04C1, 7, 2, 1},
    {0x04D0, 48, 2, 1},
    {0x0531, 38, 1, 48},
    {0x10A0, 38, 1, 7264},
    {0x10C7, 1, 1, 7264},
    {0x10CD, 1, 1, 7264},
    {0x13A0, 80, 1, 38864},
    {0x13F0, 6, 1, 8},
    {0x1C90, 43, 1, -3008},
    {0x1CBD, 3, 1, -3008},
    {0x1E00, 75, 2, 1},
    {0x1E9E, 1, 1, -7615},
    {0x1EA0, 48, 2, 1},
    {0x1F08, 8, 1, -8},
    {0x1F18, 6, 1, -8},
    {0x1F28, 8, 1, -8},
    {0x1F38, 8, 1, -8},
    {0x1F48, 6, 1, -8},
    {0x1F59, 4, 2, -8},
    {0x1F68, 8, 1, -8},
    {0x1F88, 8, 1, -8},
    {0x1F98, 8, 1, -8},
    {0x1FA8, 8, 1, -8},
    {0x1FB8, 2, 1, -8},
    {0x1FBA, 2, 1, -74},
    {0x1FBC, 1, 1, -9},
    {0x1FC8, 4, 1, -86},
    {0x1FCC, 1, 1, -9},
    {0x1FD8, 2, 1, -8},
    {0x1FDA, 2, 1, -100},
    {0x1FE8, 2, 1, -8},
    {0x1FEA, 2, 1, -112},
    {0x1FEC, 1, 1, -7},
    {0x1FF8, 2, 1, -128},
    {0x1FFA, 2, 1, -126},
    {0x1FFC, 1, 1, -9},
    {0x2126, 1, 1, -7517},
    {0x212A, 1, 1, -8383},
    {0x212B, 1, 1, -8262},
    {0x2132, 1, 1, 28},
    {0x2160, 16, 1, 16},
    {0x2183, 1, 1, 1},
    {0x24B6, 26, 1, 26},
    {0x2C00, 48, 1, 48},
    {0x2C60, 1, 1, 1},
    {0x2C62, 1, 1, -10743},
    {0x2C63, 1, 1, -3814},
    {0x2C64, 1, 1, -10727},
    {0x2C67, 3, 2, 1},
    {0x2C6D, 1, 1, -10780},
    {0x2C6E, 1, 1, -10749},
    {0x2C6F, 1, 1, -10783},
    {0x2C70, 1, 1, -10782},
    {0x2C72, 1, 1, 1},
    {0x2C75, 1, 1, 1},
    {0x2C7E, 2, 1, -10815},
    {0x2C80, 50, 2, 1},
    {0x2CEB, 2, 2, 1},
    {0x2CF2, 1, 1, 1},
    {0xA640, 23, 2, 1},
    {0xA680, 14, 2, 1},
    {0xA722, 7, 2, 1},
    {0xA732, 31, 2, 1},
    {0xA779, 2, 2, 1},
    {0xA77D, 1, 1, -35332},
    {0xA77E, 5, 2, 1},
    {0xA78B, 1, 1, 1},
    {0xA78D, 1, 1, -42280},
    {0xA790, 2, 2, 1},
    {0xA796, 10, 2, 1},
    {0xA7AA, 1, 1, -42308},
    {0xA7AB, 1, 1, -42319},
    {0xA7AC, 1, 1, -42315},
    {0xA7AD, 1, 1, -42305},
    {0xA7AE, 1, 1, -42308},
    {0xA7B0, 1, 1, -42258},
    {0xA7B1, 1, 1, -42282},
    {0xA7B2, 1, 1, -42261},
    {0xA7B3, 1, 1, 928},
    {0xA7B4, 8, 2, 1},
    {0xA7C4, 1, 1, -48},
    {0xA7C5, 1, 1, -42307},
    {0xA7C6, 1, 1, -35384},
    {0xA7C7, 2, 2, 1},
    {0xA7D0, 1, 1, 1},
    {0xA7D6, 2, 2, 1},
    {0xA7F5, 1, 1, 1},
    {0xFF21, 26, 1, 32},
    {0x10400, 40, 1, 40},
    {0x104B0, 36, 1, 40},
    {0x10570, 11, 1, 39},
    {0x1057C, 15, 1, 39},
    {0x1058C, 7, 1, 39},
    {0x10594, 2, 1, 39},
    {0x10C80, 51, 1, 64},
    {0x118A0, 32, 1, 32},
    {0x16E40, 32, 1, 32},
    {0x1E900, 34, 1, 34},
};
// Holds a single entry, but it is still searched with lower_bound like the upper table, so any new
// entry must keep ascending order.
constexpr CaseExpansion kLowerExpansions[] = {
    {0x0130, {0x0069, 0x0307}},
};

// 194 runs of one-to-one mappings: first code point, count, stride, delta.
constexpr CaseRun kUpperRuns[] = {
    {0x0061, 26, 1, -32},
    {0x00B5, 1, 1, 743},
    {0x00E0, 23, 1, -32},
    {0x00F8, 7, 1, -32},
    {0x00FF, 1, 1, 121},
    {0x0101, 24, 2, -1},
    {0x0131, 1, 1, -232},
    {0x0133, 3, 2, -1},
    {0x013A, 8, 2, -1},
    {0x014B, 23, 2, -1},
    {0x017A, 3, 2, -1},
    {0x017F, 1, 1, -300},
    {0x0180, 1, 1, 195},
    {0x0183, 2, 2, -1},
    {0x0188, 1, 1, -1},
    {0x018C, 1, 1, -1},
    {0x0192, 1, 1, -1},
    {0x0195, 1, 1, 97},
    {0x0199, 1, 1, -1},
    {0x019A, 1, 1, 163},
    {0x019E, 1, 1, 130},
    {0x01A1, 3, 2, -1},
    {0x01A8, 1, 1, -1},
    {0x01AD, 1, 1, -1},
    {0x01B0, 1, 1, -1},
    {0x01B4, 2, 2, -1},
    {0x01B9, 1, 1, -1},
    {0x01BD, 1, 1, -1},
    {0x01BF, 1, 1, 56},
    {0x01C5, 1, 1, -1},
    {0x01C6, 1, 1, -2},
    {0x01C8, 1, 1, -1},
    {0x01C9, 1, 1, -2},
    {0x01CB, 1, 1, -1},
    {0x01CC, 1, 1, -2},
    {0x01CE, 8, 2, -1},
    {0x01DD, 1, 1, -79},
    {0x01DF, 9, 2, -1},
    {0x01F2, 1, 1, -1},
    {0x01F3, 1, 1, -2},
    {0x01F5, 1, 1, -1},
    {0x01F9, 20, 2, -1},
    {0x0223, 9, 2, -1},
    {0x023C, 1, 1, -1},
    {0x023F, 2, 1, 10815},
    {0x0242, 1, 1, -1},
    {0x0247, 5, 2, -1},
    {0x0250, 1, 1, 10783},
    {0x0251, 1, 1, 10780},
    {0x0252, 1, 1, 10782},
    {0x0253, 1, 1, -210},
    {0x0254, 1, 1, -206},
    {0x0256, 2, 1, -205},
    {0x0259, 1, 1, -202},
    {0x025B, 1, 1, -203},
    {0x025C, 1, 1, 42319},
    {0x0260, 1, 1, -205},
    {0x0261, 1, 1, 42315},
    {0x0263, 1, 1, -207},
    {0x0265, 1, 1, 42280},
    {0x0266, 1, 1, 42308},
    {0x0268, 1, 1, -209},
    {0x0269, 1, 1, -211},
    {0x026A, 1, 1, 42308},
    {0x026B, 1, 1, 10743},
    {0x026C, 1, 1, 42305},
    {0x026F, 1, 1, -211},
    {0x0271, 1, 1, 10749},
    {0x0272, 1, 1, -213},
    {0x0275, 1, 1, -214},
    {0x027D, 1, 1, 10727},
    {0x0280, 1, 1, -218},
    {0x0282, 1, 1, 42307},
    {0x0283, 1, 1, -218},
    {0x0287, 1, 1, 42282},
    {0x0288, 1, 1, -218},
    {0x0289, 1, 1, -69},
    {0x028A, 2, 1, -217},
    {0x028C, 1, 1, -71},
    {0x0292, 1, 1, -219},
    {0x029D, 1, 1, 42261},
    {0x029E, 1, 1, 42258},
    {0x0345, 1, 1, 84},
    {0x0371, 2, 2, -1},
    {0x0377, 1, 1, -1},
    {0x037B, 3, 1, 130},
    {0x03AC, 1, 1, -38},
    {0x03AD, 3, 1, -37},
    {0x03B1, 17, 1, -32},
    {0x03C2, 1, 1, -31},
    {0x03C3, 9, 1, -32},
    {0x03CC, 1, 1, -64},
    {0x03CD, 2, 1, -63},
    {0x03D0, 1, 1, -62},
    {0x03D1, 1, 1, -57},
    {0x03D5, 1, 1, -47},
    {0x03D6, 1, 1, -54},
    {0x03D7, 1, 1, -8},
    {0x03D9, 12, 2, -1},
    {0x03F0, 1, 1, -86},
    {0x03F1, 1, 1, -80},
    {0x03F2, 1, 1, 7},
    {0x03F3, 1, 1, -116},
    {0x03F5, 1, 1, -96},
    {0x03F8, 1, 1, -1},
    {0x03FB, 1, 1, -1},
    {0x0430, 32, 1, -32},
    {0x0450, 16, 1, -80},
    {0x0461, 17, 2, -1},
    {0x048B, 27, 2, -1},
    {0x04C2, 7, 2, -1},
    {0x04CF, 1, 1, -15},
    {0x04D1, 48, 2, -1},
    {0x0561, 38, 1, -48},
    {0x10D0, 43, 1, 3008},
    {0x10FD, 3, 1, 3008},
    {0x13F8, 6, 1, -8},
    {0x1C80, 1, 1, -6254},
    {0x1C81, 1, 1, -6253},
    {0x1C82, 1, 1, -6244},
    {0x1C83, 2, 1, -6242},
    {0x1C85, 1, 1, -6243},
    {0x1C86, 1, 1, -6236},
    {0x1C87, 1, 1, -6181},
    {0x1C88, 1, 1, 35266},
    {0x1D79, 1, 1, 35332},
    {0x1D7D, 1, 1, 3814},
    {0x1D8E, 1, 1, 35384},
    {0x1E01, 75, 2, -1},
    {0x1E9B, 1, 1, -59},
    {0x1EA1, 48, 2, -1},
    {0x1F00, 8, 1, 8},
    {0x1F10, 6, 1, 8},
    {0x1F20, 8, 1, 8},
    {0x1F30, 8, 1, 8},
    {0x1F40, 6, 1, 8},
    {0x1F51, 4, 2, 8},
    {0x1F60, 8, 1, 8},
    {0x1F70, 2, 1, 74},
    {0x1F72, 4, 1, 86},
    {0x1F76, 2, 1, 100},
    {0x1F78, 2, 1, 128},
    {0x1F7A, 2, 1, 112},
    {0x1F7C, 2, 1, 126},
    {0x1FB0, 2, 1, 8},
    {0x1FBE, 1, 1, -7205},
    {0x1FD0, 2, 1, 8},
    {0x1FE0, 2, 1, 8},
    {0x1FE5, 1, 1, 7},
    {0x214E, 1, 1, -28},
    {0x2170, 16, 1, -16},
    {0x2184, 1, 1, -1},
    {0x24D0, 26, 1, -26},
    {0x2C30, 48, 1, -48},
    {0x2C61, 1, 1, -1},
    {0x2C65, 1, 1, -10795},
    {0x2C66, 1, 1, -10792},
    {0x2C68, 3, 2, -1},
    {0x2C73, 1, 1, -1},
    {0x2C76, 1, 1, -1},
    {0x2C81, 50, 2, -1},
    {0x2CEC, 2, 2, -1},
    {0x2CF3, 1, 1, -1},
    {0x2D00, 38, 1, -7264},
    {0x2D27, 1, 1, -7264},
    {0x2D2D, 1, 1, -7264},
    {0xA641, 23, 2, -1},
    {0xA681, 14, 2, -1},
    {0xA723, 7, 2, -1},
    {0xA733, 31, 2, -1},
    {0xA77A, 2, 2, -1},
    {0xA77F, 5, 2, -1},
    {0xA78C, 1, 1, -1},
    {0xA791, 2, 2, -1},
    {0xA794, 1, 1, 48},
    {0xA797, 10, 2, -1},
    {0xA7B5, 8, 2, -1},
    {0xA7C8, 2, 2, -1},
    {0xA7D1, 1, 1, -1},
    {0xA7D7, 2, 2, -1},
    {0xA7F6, 1, 1, -1},
    {0xAB53, 1, 1, -928},
    {0xAB70, 80, 1, -38864},
    {0xFF41, 26, 1, -32},
    {0x10428, 40, 1, -40},
    {0x104D8, 36, 1, -40},
    {0x10597, 11, 1, -39},
    {0x105A3, 15, 1, -39},
    {0x105B3, 7, 1, -39},
    {0x105BB, 2, 1, -39},
    {0x10CC0, 51, 1, -64},
    {0x118C0, 32, 1, -32},
    {0x16E60, 32, 1, -32},
    {0x1E922, 34, 1, -34},
};
// Sorted ascending by code point for lower_bound. Expansions are checked first, so a code point
// listed here takes this mapping even if a run also covers it.
constexpr CaseExpansion kUpperExpansions[] = {
    {0x00DF, {0x0053, 0x0053}},
    {0x0149, {0x02BC, 0x004E}},
    {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},
    {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},
    {0x1E9A, {0x0041, 0x02BE}},
    {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}},
    {0x1F81, {0x1F09, 0x0399}},
    {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}},
    {0x1F84, {0x1F0C, 0x0399}},
    {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}},
    {0x1F87, {0x1F0F, 0x0399}},
    {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}},
    {0x1F8A, {0x1F0A, 0x0399}},
    {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}},
    {0x1F8D, {0x1F0D, 0x0399}},
    {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}},
    {0x1F90, {0x1F28, 0x0399}},
    {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}},
    {0x1F93, {0x1F2B, 0x0399}},
    {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}},
    {0x1F96, {0x1F2E, 0x0399}},
    {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}},
    {0x1F99, {0x1F29, 0x0399}},
    {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}},
    {0x1F9C, {0x1F2C, 0x0399}},
    {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}},
    {0x1F9F, {0x1F2F, 0x0399}},
    {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}},
    {0x1FA2, {0x1F6A, 0x0399}},
    {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}},
    {0x1FA5, {0x1F6D, 0x0399}},
    {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}},
    {0x1FA8, {0x1F68, 0x0399}},
    {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}},
    {0x1FAB, {0x1F6B, 0x0399}},
    {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}},
    {0x1FAE, {0x1F6E, 0x0399}},
    {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}},
    {0x1FB3, {0x0391, 0x0399}},
    {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},
    {0x1FC3, {0x0397, 0x0399}},
    {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},
    {0x1FE6, {0x03A5, 0x0342}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},
    {0x1FF3, {0x03A9, 0x0399}},
    {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},
    {0xFB01, {0x0046, 0x0049}},
    {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},
    {0xFB13, {0x0544, 0x0546}},
    {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},
    {0xFB16, {0x054E, 0x0546}},
    {0xFB17, {0x0544, 0x053D}},
};

// Appends the case mapping of one code point to out as UTF-8. Both lookups are binary searches
// over sorted tables, and a code point found in neither table is written back unchanged.
template <std::size_t R, std::size_t E>
void append_mapped(std::string& out, char32_t cp, const CaseRun (&runs)[R], const CaseExpansion (&expansions)[E]) {
    // lower_bound finds the first entry not below cp; it counts as a hit only if its code point
    // equals cp.
    auto expansion = std::lower_bound(std::begin(expansions), std::end(expansions), cp,
                                      [](const CaseExpansion& e, char32_t c) { return e.code_point < c; });
    if (expansion != std::end(expansions) && expansion->code_point == cp) {
        for (char32_t mapped : expansion->mapped) {
            // Zero marks an unused slot and is skipped, so a two-code-point expansion writes
            // exactly two.
            if (mapped != 0) append_utf8(out, mapped);
        }
        return;
    }
    // The last run that starts at or before cp is the only one that can hold it.
    auto after = std::upper_bound(std::begin(runs), std::end(runs), cp,
                                  [](char32_t c, const CaseRun& r) { return c < r.first; });
    // If every run starts above cp, no run can hold it, and cp is copied through below.
    if (after != std::begin(runs)) {
        const CaseRun& run = *std::prev(after);
        // Cannot wrap, because the chosen run starts at or before cp.
        char32_t offset = cp - run.first;
        // The offset must land on the stride and fall within count. With run {0x0100, 24, 2, 1},
        // 0x0104 has offset 4, 4 % 2 == 0 and 4 / 2 == 2 < 24, so 0x0105 is written. 0x0105 has
        // offset 5, fails the stride test and is written unchanged.
        if (offset % run.stride == 0 && offset / run.stride < run.count) {
            // The addition is done in signed 32-bit arithmetic, so a negative delta subtracts.
            append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta));
            return;
        }
    }
    // Code points outside every run, or between a run's strided members, keep their value.
    append_utf8(out, cp);
}

// Shared driver for both directions: the ascii function handles single bytes, and the tables
// handle everything decoded from multi-byte sequences.
template <std::size_t R, std::size_t E>
std::string map_case(std::string_view text, char (*ascii)(char), const CaseRun (&runs)[R],
                     const CaseExpansion (&expansions)[E]) {
    std::string out;
    // This is only a starting size; an expansion, or a mapping to a longer UTF-8 form, can make
    // the output longer than the input.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        // In UTF-8, bytes below 0x80 are whole characters and never start or continue a longer
        // sequence, so they skip decoding.
        if (byte < 0x80) {
            out.push_back(ascii(static_cast<char>(byte)));
            ++i;
            continue;
        }
        auto [cp, length] = decode_utf8(text, i);
        // A length of 0 marks an undecodable sequence. The offending byte is copied unchanged and
        // the scan resumes at the next byte, so malformed input passes through instead of failing.
        if (length == 0) {
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        append_mapped(out, cp, runs, expansions);
        // Advance by the decoded length so the next pass starts at the following sequence.
        i += length;
    }
    return out;
}

// Only A to Z move, by the fixed distance between the two cases in ASCII; every other byte is
// returned as is.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// A direct comparison against fixed code points and ranges; no table is consulted, and no value
// outside these counts as white space.
bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Returns a view into text, so the result is valid only while the caller's buffer lives. Empty or
// all-white-space input gives an empty view, because begin reaches the end and the backward loop
// never runs.
std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, length] = decode_utf8(text, begin);
        // Stops at the first code point that is not white space, or at a byte the decoder rejects,
        // so malformed leading bytes are kept.
        if (length == 0 || !is_unicode_white_space(cp)) break;
        begin += length;
    }
    std::size_t end = text.size();
    // The bound end > begin keeps the backward scan from crossing what the forward scan already
    // trimmed.
    while (end > begin) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // Trace for the bytes 61 C2 A0: end is 3, start steps back from 2 to 1 over the
        // continuation byte A0, and decoding at 1 gives 0xA0 with length 2. That equals end -
        // start and 0xA0 is listed as white space, so end becomes 1 and the result is the single
        // byte 61.
        auto [cp, length] = decode_utf8(text, start);
        // If the decode fails or ends before the current end, the tail is not one whole sequence,
        // so trimming stops and the tail is kept.
        if (length != end - start || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Uses the lower tables; the one expansion entry there turns a single code point into two.
std::string unicode_to_lower(std::string_view text) {
    return map_case(text, ascii_lower, kLowerRuns, kLowerExpansions);
}

// Uses the upper tables, whose expansions turn some code points into two or three. So upper-casing
// and then lower-casing need not restore the input: 0x00DF becomes 0x0053 0x0053, which
// lower-cases to two ASCII bytes rather than back to 0x00DF.
std::string unicode_to_upper(std::string_view text) {
    return map_case(text, ascii_upper, kUpperRuns, kUpperExpansions);
}

}  // namespace quorvell
