// Something that watches the values the library's variables take: told
// after every assignment, of a whole value (x = ...), of part of one
// (x(...) = ...) or of an output handed back through a caller's place, with
// the variable's value. The value is lent for the notification only: the
// observer reads it (with the reads that keep its storage) and changes
// nothing. The default is none, which costs one test per assignment.
#pragma once

#include "host/mxarray.h"

namespace wd {

class AssignmentObserver {
public:
    virtual ~AssignmentObserver() = default;
    virtual void assigned(const mxArray* value) = 0;
};

// Set from the thread that runs the calls, outside them.
void set_assignment_observer(AssignmentObserver* observer);
// Tells the observer, if any, of a variable's new value.
void notify_assigned(const mxArray* value);

// Watches the assignments for its lifetime; the previous observer comes back
// after.
class AssignmentObserverScope {
public:
    explicit AssignmentObserverScope(AssignmentObserver* observer);
    ~AssignmentObserverScope();
    AssignmentObserverScope(const AssignmentObserverScope&) = delete;
    AssignmentObserverScope& operator=(const AssignmentObserverScope&) = delete;

private:
    AssignmentObserver* previous_;
};

}  // namespace wd
