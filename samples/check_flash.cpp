// check_flash: compares a simulated part's flash dump with the firmware file
// it was programmed from, independently of the update tool.
//
//   check_flash FIRMWARE.hex FLASH.bin
//
// The image is read from its Intel HEX records (data, extended linear
// address; based at address 0). The flash must hold the image byte for byte,
// except the vector checksum word at 0x1C, which the update tool computes:
// there the flash must make the first eight words add up to zero. Past the
// image, the flash must be erased (0xFF), as after a wiped update.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static int Fail(const char* what)
{
    std::fprintf(stderr, "check_flash: %s\n", what);
    return 1;
}

static bool ReadHex(const char* path, std::vector<uint8_t>* image)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    uint32_t upper = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] != ':' || line.size() < 11)
            continue;
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        uint8_t count = bytes[0];
        if (bytes.size() < count + 5u)
            return false;
        uint32_t address = upper + (bytes[1] << 8 | bytes[2]);
        uint8_t type = bytes[3];
        if (type == 0) {
            if (image->size() < address + count)
                image->resize(address + count, 0xFF);
            for (uint8_t k = 0; k < count; ++k)
                (*image)[address + k] = bytes[4 + k];
        } else if (type == 4) {
            upper = static_cast<uint32_t>(bytes[4] << 8 | bytes[5]) << 16;
        } else if (type == 1) {
            break;
        }
    }
    return true;
}

static uint32_t Word(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

int main(int argc, char* argv[])
{
    if (argc != 3)
        return Fail("usage: check_flash FIRMWARE.hex FLASH.bin");
    std::vector<uint8_t> image;
    if (!ReadHex(argv[1], &image) || image.size() < 32)
        return Fail("cannot read the firmware file");
    std::ifstream dump(argv[2], std::ios::binary);
    std::vector<uint8_t> flash((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    if (flash.size() < image.size())
        return Fail("the flash dump is shorter than the image");

    size_t differences = 0;
    for (size_t i = 0; i < flash.size(); ++i) {
        bool checksumSlot = i >= 0x1C && i < 0x20;
        uint8_t want = i < image.size() ? image[i] : 0xFF;
        if (!checksumSlot && flash[i] != want && differences++ < 5)
            std::fprintf(stderr, "  0x%06zX: flash %02X, image %02X\n", i, flash[i], want);
    }
    uint32_t sum = 0;
    for (size_t w = 0; w < 8; ++w)
        sum += Word(flash, 4 * w);

    std::printf("Image:  %zu bytes from %s\n", image.size(), argv[1]);
    std::printf("Flash:  %zu bytes from %s\n", flash.size(), argv[2]);
    std::printf("Vector checksum word at 0x1C: file 0x%08X, flash 0x%08X; first 8 words sum to 0x%08X\n",
                Word(image, 0x1C), Word(flash, 0x1C), sum);
    if (differences)
        std::printf("MISMATCH: %zu bytes differ\n", differences);
    else if (sum != 0)
        std::printf("MISMATCH: the vector checksum is not valid\n");
    else
        std::printf("OK: the flash holds the firmware (with its vector checksum) and is erased past it\n");
    return differences || sum ? 1 : 0;
}
