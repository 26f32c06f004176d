/*
 * Collects distinct warning texts in the log that a thread-local pointer names. WarningScope sets
 * that pointer and later restores the previous one, so scopes must nest; without a log, addWarning
 * drops the text.
 */
#include "scenegraph/io/Warnings.h"

#include <algorithm>
#include <utility>

namespace osg {

namespace {
thread_local WarningLog* activeLog = nullptr;
}

void WarningLog::add(std::string text)
{
    std::lock_guard lock(_mutex);
    if (std::find(_texts.begin(), _texts.end(), text) == _texts.end())
        _texts.push_back(std::move(text));
}

std::vector<std::string> WarningLog::take()
{
    std::lock_guard lock(_mutex);
    // Empties the log, so a text taken once can be added again.
    return std::exchange(_texts, {});
}

WarningLog* currentWarningLog() { return activeLog; }

void addWarning(std::string text)
{
    if (activeLog)
        activeLog->add(std::move(text));
}

WarningScope::WarningScope(WarningLog& log) : _previous(activeLog) { activeLog = &log; }

WarningScope::~WarningScope() { activeLog = _previous; }

}  // namespace osg
