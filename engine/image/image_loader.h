// Firmware file loading: Intel HEX and raw binary files into one flat image.
#pragma once

#include <cstdint>

struct IspContext;
struct FileNode;

int AddHexFile(IspContext* ctx, const char* path);     // 0, or 60
int AddBinaryFile(IspContext* ctx, const char* path);  // 0, or 60
int LoadImage(IspContext* ctx);                         // 0, or FailRun 1
int LoadFileList(IspContext* ctx, FileNode* first);
int LoadFirmwareFile(IspContext* ctx, const char* path, int format);
int HexNibble(char character);                          // 0..15, or FailRun 1
