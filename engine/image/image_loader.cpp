// Placeholder until the loader lands.
#include "engine/image/image_loader.h"
#include "engine/isp_context.h"
int AddHexFile(IspContext* ctx, const char* path) { auto* n = new FileNode{path, ctx->FileList, true}; ctx->FileList = n; return 0; }
int AddBinaryFile(IspContext* ctx, const char* path) { auto* n = new FileNode{path, ctx->FileList, false}; ctx->FileList = n; return 0; }
int LoadImage(IspContext*) { return 0; }
int LoadFileList(IspContext*, FileNode*) { return 0; }
int LoadFirmwareFile(IspContext*, const char*, int) { return 0; }
int HexNibble(char) { return 0; }
