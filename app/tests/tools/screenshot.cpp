// Test tool: writes a PNG of the window with the given title as it is on the screen.
// Usage: screenshot <title> <file.png> [seconds to wait for the window]
#include <X11/Xlib.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "x_window.hpp"

using namespace vemto_tools;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    double seconds = argc > 3 ? std::atof(argv[3]) : 10;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    XSetErrorHandler(ignore_errors);
    Window w = wait_for_window(d, argv[1], seconds, true);
    if (!w) return 1;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return 1;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 1;
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) return 1;
    png_init_io(png, out);
    png_set_IHDR(png, info, a.width, a.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(static_cast<std::size_t>(a.width) * 3);
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            row[x * 3] = static_cast<unsigned char>((p & img->red_mask) >> 16);
            row[x * 3 + 1] = static_cast<unsigned char>((p & img->green_mask) >> 8);
            row[x * 3 + 2] = static_cast<unsigned char>(p & img->blue_mask);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    XDestroyImage(img);
    XCloseDisplay(d);
    return 0;
}
