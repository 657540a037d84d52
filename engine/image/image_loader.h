// Firmware file loading: Intel HEX and raw binary files into one flat image.
#pragma once

#include <cstddef>
#include <cstdint>

struct IspContext;
struct FileNode;

int AddHexFile(IspContext* ctx, const char* path);     // 0, or 60
int AddBinaryFile(IspContext* ctx, const char* path);  // 0, or 60
int LoadImage(IspContext* ctx);                         // 0, or FailRun 1
// Loads the files from `first` on in command-line order (the list runs last
// file first). Starts a new load: no data record has been read yet.
int LoadFileList(IspContext* ctx, FileNode* first);
// One file; format 1 Intel HEX, anything else raw binary. Continues the load
// that the last LoadFileList started on this thread.
int LoadFirmwareFile(IspContext* ctx, const char* path, int format);
int HexNibble(char character);                          // 0..15, or FailRun 1

// What lives for a whole load across its HEX files.
struct HexLoadState {
    bool DataRecordSeen = false;  // a data record (type 00) has been read
};

// Converts Intel HEX text held in memory into ctx's image, as for one file
// named `path` (used in messages only). Returns 0, 55 (record type above 05)
// or 69 (extended linear address outside the image's 4 MiB window); every
// other fault ends the run through FailRun(1). The text is not modified.
int ConvertHexText(IspContext* ctx, HexLoadState* state, const char* path,
                   const char* text, std::size_t length);

// Writes the image to "debugout.bin" in the working directory. A failure is
// reported at level 1 and does not end the run. Returns 0 or -1.
int WriteImageDump(const IspContext* ctx);
