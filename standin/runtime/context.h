// Run-time contexts: who owns which array, so that an error frees everything
// the failed call created.
//
// Every array belongs to exactly one owner. Arrays created while a call runs
// belong to the innermost context; module constants and the values of globals
// belong to the static owner. When a context ends normally, whatever is still
// alive in it (the call's results) passes to the enclosing context. When an
// error unwinds to a call boundary, every context opened inside the boundary
// is emptied and closed.
#pragma once

#include <cstddef>
#include <vector>

#include "standin/runtime/array.h"

struct mclForLoopState;

namespace wd {

struct Owner {
    mxArray* head = nullptr;
    std::vector<mclForLoopState*> loops;  // for-loop iterators opened here

    void adopt(mxArray* a);    // takes a from its current owner
    void release(mxArray* a);  // unlinks a (it is being destroyed)
    void destroy_all();
    void settle();  // computes every pending value it holds
    std::size_t count() const;
};

Owner& static_owner();
Owner& current_owner();

void push_context();
void pop_context();  // survivors pass to the enclosing context
std::size_t context_depth();
// Arrays the innermost context holds (left behind by a failed call, say).
std::size_t arrays_in_current_context();
void unwind_contexts(std::size_t depth);  // frees and closes contexts above depth

// Arrays alive anywhere (constants and globals included).
std::size_t live_arrays();
void count_created();
void count_destroyed();

// Marks an array as held by the static owner (a constant or a global value).
void make_static(mxArray* a);

// Global slots registered by the loader; a value stored into one becomes static.
void register_global_slot(mxArray** slot, const char* name);
void unregister_global_slots();
bool is_global_slot(mxArray** slot);

// A call boundary: on destruction without commit (an error unwinding through
// it) frees every context opened since it was made and restores the current
// local function table.
class CallBoundary {
public:
    CallBoundary();
    ~CallBoundary();
    CallBoundary(const CallBoundary&) = delete;
    CallBoundary& operator=(const CallBoundary&) = delete;
    void commit() { committed_ = true; }

private:
    std::size_t depth_;
    const void* local_table_;
    bool committed_ = false;
};

const void* current_local_function_table();
void set_current_local_function_table(const void* t);

}  // namespace wd
