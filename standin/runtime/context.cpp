/*
 * Keeps arrays on intrusive doubly linked lists, one per owner, so that all arrays of a call can
 * be passed on or freed together. A stack of owners follows the nesting of calls: a normal end
 * computes pending values and moves the survivors one level out, an error destroys them. The
 * bottom entry is the host's own context and stays open. Constants and global values sit on a
 * separate static list that neither path touches.
 */
#include "standin/runtime/context.h"

#include <algorithm>
#include <string>
#include <utility>

#include "standin/runtime/expression/expression.h"
#include "standin/runtime/loops.h"

namespace wd {

// The links live in the array itself, so it must leave its old list before they are overwritten.
void Owner::adopt(mxArray* a) {
    if (a->owner_ == this) return;
    if (a->owner_) a->owner_->release(a);
    a->owner_ = this;
    a->prev_ = nullptr;
    a->next_ = head;
    if (head) head->prev_ = a;
    head = a;
}

void Owner::release(mxArray* a) {
    // An array without a predecessor is the head of the list.
    if (a->prev_) a->prev_->next_ = a->next_;
    else head = a->next_;
    if (a->next_) a->next_->prev_ = a->prev_;
    a->prev_ = a->next_ = nullptr;
    a->owner_ = nullptr;
}

std::size_t Owner::count() const {
    std::size_t n = 0;
    for (const mxArray* a = head; a; a = a->next_) ++n;
    return n;
}

void Owner::settle() {
    for (mxArray* a = head; a; a = a->next_) expression::evaluate(a);
}

// The last loop ends because destroying an array unlinks it, which moves head on.
void Owner::destroy_all() {
    for (mclForLoopState* it : loops) delete_loop_state(it);
    loops.clear();
    while (head) destroy(head);
}

namespace {
struct State {
    Owner statics;
    // Arrays point back at their owner, so owners are held by pointer and keep their address when
    // the vector grows.
    std::vector<std::unique_ptr<Owner>> stack;
    std::size_t live = 0;
    std::vector<std::pair<mxArray**, std::string>> globals;
    const void* local_table = nullptr;
    State() { stack.push_back(std::make_unique<Owner>()); }  // the host's own context
};
State& state() {
    static State s;
    return s;
}
}  // namespace

Owner& static_owner() { return state().statics; }
Owner& current_owner() { return *state().stack.back(); }

void push_context() { state().stack.push_back(std::make_unique<Owner>()); }

void pop_context() {
    auto& st = state().stack;
    if (st.size() <= 1) return;
    // The call's results reach the caller computed (a value a variable kept
    // pending does not leave the call that made it).
    st.back()->settle();
    // Taken off the stack first, so that back() is then the enclosing context. Each adopt below
    // unlinks from inner, which empties it.
    std::unique_ptr<Owner> inner = std::move(st.back());
    st.pop_back();
    Owner& outer = *st.back();
    while (inner->head) outer.adopt(inner->head);
    // Iterators still open move outward too, so a later unwind can delete them.
    outer.loops.insert(outer.loops.end(), inner->loops.begin(), inner->loops.end());
    // Back in the host: what the call kept for reuse is bounded by its peak.
    if (st.size() == 1) call_returned_to_host();
}

std::size_t context_depth() { return state().stack.size(); }

std::size_t arrays_in_current_context() { return current_owner().count(); }

void unwind_contexts(std::size_t depth) {
    auto& st = state().stack;
    const bool unwound = st.size() > std::max<std::size_t>(depth, 1);
    while (st.size() > std::max<std::size_t>(depth, 1)) {
        st.back()->destroy_all();
        st.pop_back();
    }
    if (unwound && st.size() == 1) call_returned_to_host();
}

std::size_t live_arrays() { return state().live; }
void count_created() { ++state().live; }
void count_destroyed() { --state().live; }

void make_static(mxArray* a) {
    if (!a || is_marker(a) || a->colon) return;
    // A global's value or a constant outlives the call: it is computed.
    expression::evaluate(a);
    static_owner().adopt(a);
    set_temporary(a, false);
}

void register_global_slot(mxArray** slot, const char* name) { state().globals.emplace_back(slot, name); }
void unregister_global_slots() { state().globals.clear(); }
bool is_global_slot(mxArray** slot) {
    for (auto& g : state().globals)
        if (g.first == slot) return true;
    return false;
}

const void* current_local_function_table() { return state().local_table; }
void set_current_local_function_table(const void* t) { state().local_table = t; }

// Made at depth 2 with two more contexts opened since, an uncommitted boundary closes depths 4 and
// 3 and leaves 2 as it was.
CallBoundary::CallBoundary() : depth_(context_depth()), local_table_(current_local_function_table()) {}

CallBoundary::~CallBoundary() {
    if (committed_) return;
    unwind_contexts(depth_);
    set_current_local_function_table(local_table_);
}

}  // namespace wd
