/*
 * Checks PatchVectorChecksum on images held in an IspContext. A test picks the chip by writing a
 * row number to Ctx.DetectedDevice, puts bytes in place with Load, runs the patch, then compares
 * the bytes from Image and the captured messages with what it expects. Row and image must both be
 * set before the patch call, since the patch takes nothing but the context. The cases cover the
 * slot for each variant, repeated patching, short and absent images, the detect-only mode and
 * unknown rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/lpc_parts.h"
#include "engine/nxp/vector_checksum.h"
#include "support/log_capture.h"

namespace {

// One row of each chip variant.
const struct {
    uint32_t Row;
    // Byte offset of the checksum word: 0x14 is word 5 of the vector table, 0x1C is word 7.
    uint32_t Slot;
} VariantRows[] = {
    {189, 0x1C},  // Lpc43xx
    {127, 0x14},  // Lpc2xxx
    {126, 0x1C},  // Lpc18xx
    {101, 0x1C},  // Lpc17xx
    {78, 0x1C},   // Lpc13xx
    {6, 0x1C},    // Lpc11xx
    {1, 0x1C},    // Lpc8xx
};

class VectorChecksumTest : public ::testing::Test {
protected:
    // Verbosity is shared by the whole process, so TearDown sets 2 again and later tests do not
    // inherit 3.
    void SetUp() override { Verbosity = 3; }
    void TearDown() override { Verbosity = 2; }

    void Load(const std::vector<uint8_t>& bytes)
    {
        // The buffer is released with free here, so the pointer a patch leaves behind must also
        // come from the malloc family.
        std::free(Ctx.BinaryContent);
        // An empty image still gets one byte, because malloc(0) may return null and the null
        // buffer is a separate case.
        Ctx.BinaryContent = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty())
            std::memcpy(Ctx.BinaryContent, bytes.data(), bytes.size());
        Ctx.BinaryLength = static_cast<uint32_t>(bytes.size());
    }
    std::vector<uint8_t> Image() const
    {
        return std::vector<uint8_t>(Ctx.BinaryContent, Ctx.BinaryContent + Ctx.BinaryLength);
    }
    static uint32_t Word(const std::vector<uint8_t>& b, size_t at)
    {
        // The top byte is cast before the shift: 0xFF << 24 does not fit a signed int.
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    }
    // Adds the eight little-endian words modulo 2^32; the image must hold at least 32 bytes.
    static uint32_t VectorSum(const std::vector<uint8_t>& b)
    {
        uint32_t sum = 0;
        for (size_t i = 0; i < 32; i += 4)
            sum += Word(b, i);
        return sum;
    }

    IspContext Ctx;
    LogCapture Log;
};

// Each of the seven other words is 0xFFFFFFFF, that is -1, so they add up to -7 and the slot must
// hold 7. Bytes 32 to 63 show that nothing behind the table changes.
TEST_F(VectorChecksumTest, ErasedVectorAreaGetsSevenInTheVariantSlot)
{
    for (const auto& v : VariantRows) {
        SCOPED_TRACE("row " + std::to_string(v.Row));
        Ctx.DetectedDevice = v.Row;
        Load(std::vector<uint8_t>(64, 0xFF));
        Log.Clear();
        PatchVectorChecksum(&Ctx);
        std::vector<uint8_t> expected(64, 0xFF);
        std::memcpy(&expected[v.Slot], "\x07\x00\x00\x00", 4);
        EXPECT_EQ(Image(), expected);
        EXPECT_EQ(Log.Text(), v.Slot == 0x14 ? "Position 0x14 patched: ivt_CRC = 0x00000007\n"
                                             : "Position 0x1C patched: ivt_CRC = 0x00000007\n");
    }
}

TEST_F(VectorChecksumTest, SumsToZeroAndRepatchingWritesTheSameWord)
{
    std::vector<uint8_t> original(256);
    // The fixed seed gives the same bytes on every run.
    uint32_t seed = 0x12345678;
    for (auto& b : original) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    for (const auto& v : VariantRows) {
        SCOPED_TRACE("row " + std::to_string(v.Row));
        Ctx.DetectedDevice = v.Row;
        Ctx.BinaryOffset = 0x10000000;  // the base address plays no part
        Load(original);
        PatchVectorChecksum(&Ctx);
        std::vector<uint8_t> once = Image();
        EXPECT_EQ(VectorSum(once), 0u);
        // Only the slot changed; in particular the other variant's slot stays.
        for (size_t i = 0; i < once.size(); ++i) {
            if (i < v.Slot || i >= v.Slot + 4u) {
                ASSERT_EQ(once[i], original[i]) << "byte " << i;
            }
        }
        uint32_t other = v.Slot == 0x14 ? 0x1C : 0x14;
        EXPECT_EQ(Word(once, other), Word(original, other));

        // The slot's old content must stay out of the sum: all eight words now add up to 0, so
        // counting it would write 0 over the checksum.
        PatchVectorChecksum(&Ctx);
        EXPECT_EQ(Image(), once);
    }
    Ctx.BinaryOffset = 0;
}

TEST_F(VectorChecksumTest, ShortImageIsPaddedWithErasedBytes)
{
    struct Case {
        std::vector<uint8_t> Bytes;
    } cases[] = {{{}}, {{0x00}}, {std::vector<uint8_t>(31, 0x11)}};
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.Bytes.size()));
        Ctx.DetectedDevice = 101;
        Load(c.Bytes);
        PatchVectorChecksum(&Ctx);
        ASSERT_EQ(Ctx.BinaryLength, 32u);
        std::vector<uint8_t> image = Image();
        EXPECT_EQ(VectorSum(image), 0u);
        // The comparison stops at 0x1C because the slot starts there; of the 31-byte image, bytes
        // 28 to 30 are replaced by the checksum.
        for (size_t i = 0; i < 0x1C; ++i)
            EXPECT_EQ(image[i], i < c.Bytes.size() ? c.Bytes[i] : 0xFF) << "byte " << i;
    }

    // No image buffer at all.
    std::free(Ctx.BinaryContent);
    Ctx.BinaryContent = nullptr;
    Ctx.BinaryLength = 0;
    Ctx.DetectedDevice = 127;
    PatchVectorChecksum(&Ctx);
    ASSERT_NE(Ctx.BinaryContent, nullptr);
    ASSERT_EQ(Ctx.BinaryLength, 32u);
    EXPECT_EQ(Word(Image(), 0x14), 7u);
}

TEST_F(VectorChecksumTest, DetectOnlyLeavesTheImageAlone)
{
    Ctx.DetectOnly = true;
    // Row 0 ends the run when DetectOnly is off, so this also shows that the flag is honoured
    // before the variant is looked up.
    for (uint32_t row : {0u, 101u}) {
        Ctx.DetectedDevice = row;
        Load(std::vector<uint8_t>(8, 0xFF));
        PatchVectorChecksum(&Ctx);
        EXPECT_EQ(Image(), std::vector<uint8_t>(8, 0xFF));
    }
    EXPECT_EQ(Log.Text(), "");
}

TEST_F(VectorChecksumTest, UnknownPartEndsTheRunWithCodeOne)
{
    struct Case {
        uint32_t Row;
        std::string Text;
    } cases[] = {
        {0, "Internal error: wrong chip variant 0 (detected device 0)\n"},
        {LpcPartRows, "Internal error: wrong chip variant 0 (detected device " + std::to_string(LpcPartRows) + ")\n"},
    };
    for (const Case& c : cases) {
        Ctx.DetectedDevice = c.Row;
        Load(std::vector<uint8_t>(40, 0xFF));
        Log.Clear();
        try {
            PatchVectorChecksum(&Ctx);
            ADD_FAILURE() << "no failure for row " << c.Row;
        } catch (const IspFailure& f) {
            EXPECT_EQ(f.Code, 1);
        }
        EXPECT_EQ(Log.Text(), c.Text);
        // A refused part must leave the image as it was, with neither padding nor checksum.
        EXPECT_EQ(Image(), std::vector<uint8_t>(40, 0xFF));
    }
}

}  // namespace
