#include "standin/runtime/context.h"

#include <algorithm>
#include <string>
#include <utility>

#include "standin/runtime/loops.h"

namespace wd {

void Owner::adopt(mxArray* a) {
    if (a->owner == this) return;
    if (a->owner) a->owner->release(a);
    a->owner = this;
    a->prev = nullptr;
    a->next = head;
    if (head) head->prev = a;
    head = a;
}

void Owner::release(mxArray* a) {
    if (a->prev) a->prev->next = a->next;
    else head = a->next;
    if (a->next) a->next->prev = a->prev;
    a->prev = a->next = nullptr;
    a->owner = nullptr;
}

void Owner::destroy_all() {
    for (mclForLoopState* it : loops) delete_loop_state(it);
    loops.clear();
    while (head) destroy(head);
}

namespace {
struct State {
    Owner statics;
    std::vector<std::unique_ptr<Owner>> stack;
    std::size_t live = 0;
    std::vector<std::pair<mxArray**, std::string>> globals;
    const void* local_table = nullptr;
    State() { stack.push_back(std::make_unique<Owner>()); }   // the host's own context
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
    std::unique_ptr<Owner> inner = std::move(st.back());
    st.pop_back();
    Owner& outer = *st.back();
    while (inner->head) outer.adopt(inner->head);
    outer.loops.insert(outer.loops.end(), inner->loops.begin(), inner->loops.end());
}

std::size_t context_depth() { return state().stack.size(); }

void unwind_contexts(std::size_t depth) {
    auto& st = state().stack;
    while (st.size() > std::max<std::size_t>(depth, 1)) {
        st.back()->destroy_all();
        st.pop_back();
    }
}

std::size_t live_arrays() { return state().live; }
void count_created() { ++state().live; }
void count_destroyed() { --state().live; }

void make_static(mxArray* a) {
    if (!a || is_marker(a) || a->colon) return;
    static_owner().adopt(a);
    a->temporary = false;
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

CallBoundary::CallBoundary() : depth_(context_depth()), local_table_(current_local_function_table()) {}

CallBoundary::~CallBoundary() {
    if (committed_) return;
    unwind_contexts(depth_);
    set_current_local_function_table(local_table_);
}

}  // namespace wd
