#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace osg {

// What a read or write dropped or approximated, in a user's words, each
// naming the element and the reason ("texture \"wood.dds\" of material
// \"desk\" is missing, so it was left out"). A warning never fails the
// operation; the caller decides what to make of it.
class WarningLog {
public:
    // Safe from any thread; an identical text is kept once.
    void add(std::string text);
    std::vector<std::string> take();

private:
    std::mutex _mutex;
    std::vector<std::string> _texts;
};

// The log of the read or write this thread works for, or null outside one.
// Worker threads of a reader are handed this pointer; they have no scope.
WarningLog* currentWarningLog();

// Adds to currentWarningLog(); does nothing outside a read or write.
void addWarning(std::string text);

// Routes this thread's warnings into log while it lives.
class WarningScope {
public:
    explicit WarningScope(WarningLog& log);
    ~WarningScope();
    WarningScope(const WarningScope&) = delete;
    WarningScope& operator=(const WarningScope&) = delete;

private:
    WarningLog* _previous;
};

}  // namespace osg
