#pragma once

#include <string>

namespace osg {

// Temporary files that must not outlive the process when it is stopped by
// SIGINT, SIGTERM or SIGHUP: the first registration installs handlers that
// unlink every registered path and then let the signal take its course
// (a handler the program had installed before is called in turn).
//
// A registration is a slot in a fixed table, so the handler touches no
// allocator and no lock; when the table is full the path is simply not
// guarded.
class TemporaryCleanup {
public:
    // path must be absolute: the handler does not know the working folder.
    explicit TemporaryCleanup(const std::string& path);
    ~TemporaryCleanup();  // forgets the path; does not unlink it
    TemporaryCleanup(const TemporaryCleanup&) = delete;
    TemporaryCleanup& operator=(const TemporaryCleanup&) = delete;

private:
    int _slot = -1;
};

}  // namespace osg
