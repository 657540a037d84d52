// quiet_engine: an engine process that says nothing, for the tests of
// roz4400-gang.exe's waiting. Whatever its arguments, it makes the file
// ROZ_QUIET_MARK names (so a test knows it runs), writes nothing, and
// waits until its standard input ends (the gang gone), then ends with
// status 1.
#include <windows.h>

#include <cstdlib>

int main()
{
    if (const char* mark = std::getenv("ROZ_QUIET_MARK")) {
        HANDLE file = CreateFileA(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    char byte;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
    return 1;
}
