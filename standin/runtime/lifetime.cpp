// Lifetime of arrays, contexts, module constants and the frame's reports.
#include <cstdarg>
#include <string>

#include "host/runtime.h"
#include "standin/runtime/assignment_observer.h"
#include "standin/runtime/context.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/host_error.h"

namespace wd {
namespace {
// One pointer for the whole process, not one per thread; null means no observer is told. It is not
// owned here, so the observer must outlive its registration.
AssignmentObserver* assignment_watcher = nullptr;
}  // namespace

void set_assignment_observer(AssignmentObserver* observer) { assignment_watcher = observer; }

void notify_assigned(const mxArray* value) {
    if (assignment_watcher && value && !is_marker(value)) assignment_watcher->assigned(value);
}

// The initializer saves the old observer before the body replaces it, so nested scopes restore
// each other's observers when they end in reverse order.
AssignmentObserverScope::AssignmentObserverScope(AssignmentObserver* observer) : previous_(assignment_watcher) {
    assignment_watcher = observer;
}

AssignmentObserverScope::~AssignmentObserverScope() { assignment_watcher = previous_; }

}  // namespace wd

using namespace wd;

extern "C" {

mxClassID mxGetClassID(const mxArray* a) { return a ? a->cls : mxUNKNOWN_CLASS; }

void mxDestroyArray(mxArray* a) { destroy(a); }

mxArray* mclGetUninitializedArray(void) { return uninitialized_marker(); }

mxArray* mclCreateEmptyArray(void) { return create(mxDOUBLE_CLASS, Shape(0, 0)); }

// Takes over a temporary as it is, but gives the variable a shallow copy of an array that is not
// temporary, so that two variables do not own the same mxArray. The colon check and the copy come
// before the old value is destroyed, so an error there leaves the variable's pointer unchanged.
void mlfAssign(mxArray** variable, mxArray* value) {
    expression::to_hold(value);
    // Destroying the old value here would destroy the new one too.
    if (*variable == value) {
        if (value) set_temporary(value, false);
        notify_assigned(value);
        return;
    }
    mxArray* held = value;
    if (value && !is_marker(value)) {
        if (value->colon) raise(ErrorId::BadArgument, "A colon cannot be assigned to a variable.");
        if (!value->temporary()) held = shallow_copy(value);
        set_temporary(held, false);
    }
    destroy(*variable);
    *variable = held;
    // x = x(:,:,k): the plane no longer keeps the rest of the old stack.
    if (held && !is_marker(held)) compact_view(held);
    // make_static acts on the array, not on the slot, so a global's new value is marked again on
    // each assignment.
    if (held && is_global_slot(variable)) make_static(held);
    notify_assigned(held);
}

// The list ends at the first null, which callers must pass as a pointer. Each variable is set to
// null so that a later mlfAssign does not destroy the same array twice.
void mlfClear(mxArray** variable, ...) {
    va_list ap;
    va_start(ap, variable);
    for (mxArray** v = variable; v; v = va_arg(ap, mxArray**)) {
        destroy(*v);
        *v = nullptr;
    }
    va_end(ap);
}

void mclCopyArray(mxArray** input) {
    if (!*input || is_marker(*input)) return;
    mxArray* c = shallow_copy(*input);
    set_temporary(c, false);
    *input = c;
}

mxArray* mlfScalar(double value) { return create_scalar(value); }

mxArray* mclVe(mxArray* value) {
    if (!value) raise(ErrorId::UndefinedVariable, "Value is undefined.");
    return value;
}

// The temporary flag lets mlfAssign take the result over without a copy; a pending value is
// computed before it is handed out.
mxArray* mlfReturnValue(mxArray* value) {
    expression::evaluate(value);
    if (value && !is_marker(value)) set_temporary(value, true);
    return value;
}

void mclCopyOutputArg(mxArray** place, mxArray* holder) {
    expression::evaluate(holder);
    if (*place != holder) destroy(*place);
    if (holder && !is_marker(holder)) set_temporary(holder, false);
    *place = holder;
    notify_assigned(holder);
}

mxArray* mclInitializeDouble(double value) {
    mxArray* a = create_scalar(value);
    make_static(a);
    return a;
}

mxArray* mclInitializeDoubleVector(int rows, int cols, const double* values) {
    // Widened before multiplying: 70000 by 70000 would overflow a 32-bit int. Neither size may be
    // negative, as the cast would make it huge.
    const auto n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    mxArray* a = create_double(Shape(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)),
                               std::span<const double>(values, values ? n : 0));
    make_static(a);
    return a;
}

mxArray* mclInitializeString(int length, const mxChar* chars) {
    const auto n = static_cast<std::size_t>(length);
    // A length of 5 gives 1x5, while 0 gives 0x0 rather than 1x0.
    mxArray* a = create(mxCHAR_CLASS, Shape(n ? 1 : 0, n));
    for (std::size_t i = 0; i < n; ++i) a->re->data()[i] = chars[i];
    make_static(a);
    return a;
}

mxArray* mclValidateError(int kind, const char* name) {
    (void)kind;  // inputs and local variables share the host's message
    raise(ErrorId::UndefinedVariable, std::string("Undefined function or variable '") + name + "'.");
}

int mclUninitWarning(const char* name) {
    warn(WarningId::UninitializedVariable,
         std::string("Variable '") + name + "' is used before it is initialized; an empty matrix stands in for it.");
    return 1;
}

void mclValidateOutputWarning(const char* output, const char* function) {
    warn(WarningId::UnassignedOutput,
         std::string("Output argument \"") + output + "\" was not assigned during call to \"" + function + "\".");
}

void mclMexLibraryInit(void) {}

void mlfEnterNewContext(int nplaces, int ninputs, ...) {
    (void)nplaces;
    (void)ninputs;
    push_context();
}

// Pops the context that mlfEnterNewContext pushed, so the two calls must be paired; the arguments
// after the counts are not read.
void mlfRestorePreviousContext(int nplaces, int ninputs, ...) {
    (void)nplaces;
    (void)ninputs;
    pop_context();
}

const mexLocalFunctionTable* mclSetCurrentLocalFunctionTable(const mexLocalFunctionTable* table) {
    const void* previous = current_local_function_table();
    set_current_local_function_table(table);
    return static_cast<const mexLocalFunctionTable*>(previous);
}

// Counts the inputs before the first null: with n = 4 and a, b, null, c it returns 2, as c comes
// after ended is set.
int mclNargin(int n, ...) {
    va_list ap;
    va_start(ap, n);
    int given = 0;
    bool ended = false;
    for (int i = 0; i < n; ++i) {
        mxArray* a = va_arg(ap, mxArray*);
        if (!a) ended = true;
        else if (!ended) ++given;
    }
    va_end(ap);
    return given;
}

mxArray** mclInitGlobal(mxArray** slot) {
    if (!is_global_slot(slot)) register_global_slot(slot, "");
    return slot;
}

mxArray* mclVg(mxArray** slot, const char* name) {
    if (!*slot) raise(ErrorId::UndefinedVariable, std::string("Undefined function or variable '") + name + "'.");
    return *slot;
}

void mlfError(mxArray* message) {
    std::string text = message ? to_string(message) : std::string();
    // raise does not return, so the message is consumed before it, and its text is copied out
    // before that.
    consume(message);
    raise(ErrorId::UserError, text);
}

}  // extern "C"
