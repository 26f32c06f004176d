#pragma once

#include <cstdint>
#include <thread>

// Waits, without spinning, until the load in progress is over, then asks the
// GUI thread to put the arrow cursor back on the main window. It never calls
// the toolkit itself: GTK may be used from the GUI thread only. Always 1.
std::uint32_t BusyCursorThread(void* parameter);

// One BusyCursorThread for one load: started when the load begins, joined
// when the load is over however it ends, so no thread outlives its load.
class BusyCursorWatch {
public:
    BusyCursorWatch();
    ~BusyCursorWatch();
    BusyCursorWatch(const BusyCursorWatch&) = delete;
    BusyCursorWatch& operator=(const BusyCursorWatch&) = delete;

private:
    std::thread _thread;
};
