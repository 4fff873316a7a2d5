// SPDX-License-Identifier: GPL-3.0-or-later
/* The game client's stand-in for the demo and the real-Wine test: a window titled
 * "示例游戏客户端" that stays until it is closed or ended. The box recognises the client by the
 * file name of its program (WorldOfTanks.exe), so that is the name this is built under.
 *
 * The title is painted inside the window as well: a bare X server (Xvfb) has no window manager
 * to draw a title bar, and a screenshot must still show whose window it is. */
#include <windows.h>

static const wchar_t kTitle[] = L"\x793a\x4f8b\x6e38\x620f\x5ba2\x6237\x7aef"; /* 示例游戏客户端 */
static const wchar_t kNote[] = L"WorldOfTanks.exe";

static void paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT area;
    GetClientRect(window, &area);
    HBRUSH background = CreateSolidBrush(RGB(47, 125, 70));
    FillRect(dc, &area, background);
    DeleteObject(background);

    /* A font with Chinese glyphs from the host's fontconfig; Wine falls back to another face
     * when it is not installed. */
    HFONT big = CreateFontW(-40, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                            DEFAULT_PITCH, L"WenQuanYi Micro Hei");
    HFONT small = CreateFontW(-20, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                              DEFAULT_PITCH, L"WenQuanYi Micro Hei");
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    HGDIOBJ old = SelectObject(dc, big);
    RECT top = area;
    top.bottom = area.bottom / 2 + 10;
    DrawTextW(dc, kTitle, -1, &top, DT_CENTER | DT_BOTTOM | DT_SINGLELINE);
    SelectObject(dc, small);
    RECT below = area;
    below.top = area.bottom / 2 + 24;
    DrawTextW(dc, kNote, -1, &below, DT_CENTER | DT_TOP | DT_SINGLELINE);
    SelectObject(dc, old);
    DeleteObject(big);
    DeleteObject(small);
    EndPaint(window, &ps);
}

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
        case WM_PAINT:
            paint(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wp, lp);
    }
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
    (void)previous;
    (void)command_line;
    WNDCLASSW wc = {0};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
    wc.lpszClassName = L"XyboxGameClientStandIn";
    if (!RegisterClassW(&wc))
        return 1;
    HWND window = CreateWindowExW(0, wc.lpszClassName, kTitle, WS_OVERLAPPEDWINDOW, 160, 120, 640,
                                  360, NULL, NULL, instance, NULL);
    if (!window)
        return 1;
    ShowWindow(window, show == SW_HIDE ? SW_SHOWNORMAL : show);
    UpdateWindow(window);

    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
