// Holds the X server for a while, as a screenshot tool does: every other
// client's requests wait until it lets go.
//
//   grab_x MS        (DISPLAY names the server)
//
// Prints "grabbed" once the server is held and "released" after MS ms.
#include <time.h>

#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: grab_x MS\n");
        return 2;
    }
    const long ms = std::strtol(argv[1], nullptr, 10);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "grab_x: cannot open the display\n");
        return 1;
    }
    XGrabServer(display);
    XSync(display, False);
    std::printf("grabbed\n");
    std::fflush(stdout);
    const timespec hold{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&hold, nullptr);
    XUngrabServer(display);
    XSync(display, False);
    XCloseDisplay(display);
    std::printf("released\n");
    return 0;
}
