// The output file's completion, the same on every system: the platform
// files open it (file_access_posix.cpp, file_access_win32.cpp).
#include "engine/file_access.h"

bool OutputFileCommit(OutputFile* out)
{
    if (!out->File)
        return false;
    bool ok = std::fflush(out->File) == 0 && !std::ferror(out->File);
    if (!out->Standard)
        ok = std::fclose(out->File) == 0 && ok;
    out->File = nullptr;
    if (!out->Temporary.empty()) {
        ok = ok && FileReplaceUtf8(out->Temporary.c_str(), out->Target.c_str());
        if (!ok)
            FileRemoveUtf8(out->Temporary.c_str());
        out->Temporary.clear();
    }
    return ok;
}

void OutputFileDiscard(OutputFile* out)
{
    if (out->File && !out->Standard)
        std::fclose(out->File);
    out->File = nullptr;
    if (!out->Temporary.empty())
        FileRemoveUtf8(out->Temporary.c_str());
    out->Temporary.clear();
}
