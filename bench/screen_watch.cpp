// Watches the X screen and prints a line each time the picture changes:
// the time (seconds since the epoch, the clock of bash's EPOCHREALTIME) and
// a hash of the pixels. The first line is the picture at the start. Ends
// after the given seconds, or when killed (each line is flushed).
//
// Usage: screen_watch [SECONDS] [X Y WIDTH HEIGHT]
// The region defaults to the whole screen.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t hashOf(const XImage& image)
{
    // FNV-1a over 64-bit words: fast enough to run between grabs.
    std::uint64_t hash = 1469598103934665603ull;
    for (int y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint64_t*>(image.data + static_cast<long>(y) * image.bytes_per_line);
        for (int x = 0; x < image.width / 2; ++x)
            hash = (hash ^ row[x]) * 1099511628211ull;
    }
    return hash;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "screen_watch: cannot open the display\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    int x = 0, y = 0;
    int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    if (argc > 5) {
        x = std::atoi(argv[2]);
        y = std::atoi(argv[3]);
        width = std::atoi(argv[4]);
        height = std::atoi(argv[5]);
    }
    if (!XShmQueryExtension(display)) {
        std::fprintf(stderr, "screen_watch: the X server has no shared-memory images\n");
        return 1;
    }
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) {
        std::fprintf(stderr, "screen_watch: cannot make an image of %dx%d\n", width, height);
        return 1;
    }
    segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    XShmAttach(display, &segment);
    XSync(display, False);
    // Marked for removal now, so no segment outlives the process.
    shmctl(segment.shmid, IPC_RMID, nullptr);

    double end = now() + seconds;
    bool first = true;
    std::uint64_t last = 0;
    while (now() < end) {
        if (!XShmGetImage(display, root, image, x, y, AllPlanes))
            break;
        std::uint64_t hash = hashOf(*image);
        if (first || hash != last) {
            std::printf("%.4f %016llx\n", now(), static_cast<unsigned long long>(hash));
            std::fflush(stdout);
            first = false;
            last = hash;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XShmDetach(display, &segment);
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    XCloseDisplay(display);
    return 0;
}
