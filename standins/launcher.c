// SPDX-License-Identifier: GPL-3.0-or-later
/* The game center launcher's stand-in (wgc_api.exe): starts the game client that lies beside it
 * (WorldOfTanks.exe of the same folder, with that folder as its working folder) and exits, as the
 * real launcher hands over to the client. Exit status 0 when the client was started. */
#include <windows.h>

static const wchar_t kClient[] = L"WorldOfTanks.exe";

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
    (void)instance;
    (void)previous;
    (void)command_line;
    (void)show;
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 1;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == NULL)
        return 1;
    slash[1] = L'\0';
    wchar_t folder[MAX_PATH];
    lstrcpyW(folder, path);
    if (lstrlenW(path) + lstrlenW(kClient) >= MAX_PATH)
        return 1;
    lstrcatW(path, kClient);

    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(path, NULL, NULL, NULL, FALSE, 0, NULL, folder, &startup, &process))
        return 2;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
