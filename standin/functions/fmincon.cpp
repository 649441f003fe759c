// [x, fval] = fmincon(FUN, X0, A, B, AEQ, BEQ, LB, UB)
//
// Minimises FUN over A*x <= B, AEQ*x == BEQ and LB <= x <= UB (each pair may
// be [] for none) from the start X0, whose size the result takes. FUN is the
// text of the objective in one of two forms only:
//   NAME                      NAME is called with x as one input, shaped as X0;
//   NAME(x(i), x(j), ...)     NAME is called with the scalars x(i), x(j), ...,
//                             each of x(1)..x(n) given exactly once, in any order;
// with NAME a function the host has registered and spaces allowed between
// the parts. Nothing else is evaluated. The objective must return a real
// scalar; a NaN or infinite value marks a point the search cannot use, and an
// error it raises ends fmincon with that error. The search is
// wd::optim::minimize; when the constraints contradict each other fmincon
// warns and returns the point of least violation it found.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "standin/functions/function_support.h"
#include "standin/functions/gateways.h"
#include "standin/functions/host_functions.h"
#include "standin/functions/optimizer/linear_constrained.h"
#include "standin/runtime/registry.h"

namespace wd {
namespace {
// Turns the host's arguments into an optimisation problem, runs the search and hands back the
// point found and, on request, its value. The arrays are checked first, then the objective text is
// parsed and its name looked up, so bad input ends the call before any evaluation. During the
// search each request for a value goes through evaluate(), which calls the objective by name. The
// counter here is shared by all runs and only a reset lowers it, so counting one run means
// resetting just before it.
std::uint64_t evaluations = 0;
}  // namespace

std::uint64_t fmincon_evaluations() { return evaluations; }
void reset_fmincon_evaluations() { evaluations = 0; }

}  // namespace wd

namespace wd::functions {
namespace {

constexpr const char* kName = "fmincon";
constexpr const char* kUsage = "x = fmincon('NAME(x(1),x(2))', X0, A, B, AEQ, BEQ, LB, UB)";

// How the objective is called: by name, with x whole or with some x(k).
struct Objective {
    std::string name;
    bool whole = true;               // one input: x shaped as X0
    // For 'f(x(2),x(1))' this holds {1, 0}: the first input is x(2). It stays empty when x is
    // passed whole.
    std::vector<std::size_t> order;  // otherwise input i is x(order[i] + 1)
};

// Reads the text once from left to right, pos_ being the next character. Helpers advance pos_ past
// what they accept and raise on a mismatch, so parse() returns a complete Objective or does not
// return. Since pos_ is not rewound, an object serves for one parse.
class ObjectiveParser {
public:
    ObjectiveParser(const std::string& text, std::size_t n) : text_(text), n_(n) {}

    Objective parse() {
        Objective o;
        skip_spaces();
        o.name = identifier("the name of a function");
        skip_spaces();
        // A bare name ends here with whole still true.
        if (at_end()) return o;
        o.whole = false;
        expect('(');
        std::vector<bool> seen(n_, false);
        skip_spaces();
        if (peek() == ')') fail("the call gives no inputs; pass each of x(1) to x(" + std::to_string(n_) + ")");
        for (;;) {
            skip_spaces();
            // Remembered so that errors about this input point at its x and not at the place where
            // reading stopped.
            const std::size_t at = pos_;
            if (identifier("x(k)") != "x") fail_at(at, "each input must be x(k), one of the variables");
            skip_spaces();
            expect('(');
            skip_spaces();
            const std::size_t k = index();
            skip_spaces();
            expect(')');
            // Must come before seen is indexed: k = 0 would wrap in k - 1, and k > n_ would run
            // past the end.
            if (k < 1 || k > n_)
                fail_at(at, "x(" + std::to_string(k) + ") is not one of the " + std::to_string(n_) +
                                " variables x(1) to x(" + std::to_string(n_) + ")");
            if (seen[k - 1]) fail_at(at, "x(" + std::to_string(k) + ") is given twice");
            seen[k - 1] = true;
            o.order.push_back(k - 1);
            skip_spaces();
            // A comma demands another input, so 'f(x(1),)' fails at the identifier on the next
            // turn.
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            expect(')');
            break;
        }
        skip_spaces();
        if (!at_end()) fail("nothing may follow the call");
        // Repeats and foreign indices were refused above, so passing this loop makes order a
        // permutation of 0 to n_ - 1.
        for (std::size_t k = 0; k < n_; ++k)
            if (!seen[k]) fail("x(" + std::to_string(k + 1) + ") is missing; pass each variable once");
        return o;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // The null character at the end is no letter, digit or expected symbol, so callers need no
    // separate end test.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    void skip_spaces() {
        while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }
    static bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    std::string identifier(const char* what) {
        if (!letter(peek())) fail(std::string("expected ") + what);
        const std::size_t start = pos_;
        while (!at_end() && (letter(text_[pos_]) || digit(text_[pos_]) || text_[pos_] == '_')) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    std::size_t index() {
        if (!digit(peek())) fail("expected the number of a variable, as in x(1)");
        std::size_t k = 0;
        while (!at_end() && digit(text_[pos_])) {
            // Once k reaches this limit, further digits are consumed but not added, so a very long
            // number cannot wrap round to a valid index in a 64-bit size_t. It stays large and is
            // left to the range check in parse().
            if (k < 1000000000) k = k * 10 + static_cast<std::size_t>(text_[pos_] - '0');
            ++pos_;
        }
        return k;
    }

    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++pos_;
    }

    [[noreturn]] void fail(const std::string& why) const { fail_at(pos_, why); }
    [[noreturn]] void fail_at(std::size_t at, const std::string& why) const {
        // Positions are reported from 1: with two variables, 'f(x(3))' fails at offset 2 and the
        // message says character 3.
        const std::string where = at < text_.size() ? " at character " + std::to_string(at + 1) : " at the end";
        raise(ErrorId::BadArgument, "fmincon: cannot use the objective '" + text_ + "': " + why + where +
                                        ". Give the name of a function, as 'rayfit', or a call of it on the variables, "
                                        "as 'rayfit(x(1),x(2))'.");
    }

    // Held by reference, so the caller's string must outlive the parser.
    const std::string& text_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// A real matrix argument; empty (any empty size) means none.
const mxArray* real_input(mxArray* prhs[], int nrhs, int position, const char* what) {
    // An input that was not passed gives the same null as an empty one, so callers handle one
    // case.
    if (position > nrhs) return nullptr;
    const mxArray* a = array_input(kName, prhs, position, what);
    if (a->cls == mxCHAR_CLASS || a->complex())
        raise(ErrorId::BadArgument, std::string("fmincon: ") + what + " (input " + std::to_string(position) +
                                        ") must be a real numeric array or []; it is a " + describe(a) + ".");
    if (a->shape.ndims() != 2)
        raise(ErrorId::BadArgument, std::string("fmincon: ") + what + " (input " + std::to_string(position) +
                                        ") must be a matrix or a vector; it is a " + describe(a) + ".");
    return a->numel() ? a : nullptr;
}

std::vector<double> values_of(const mxArray* a) {
    // Null gives an empty vector, which is how an absent bound reaches the problem.
    std::vector<double> v(a ? a->numel() : 0);
    if (a) read_real(a, 0, v.size(), v.data());
    return v;
}

// Rows of M (m x n) as the engine takes them, with the right-hand side r.
void constraint_rows(const mxArray* m, const mxArray* r, std::size_t n, const char* mname, const char* rname,
                     std::vector<std::vector<double>>& rows, std::vector<double>& rhs) {
    // Without a matrix the count is 0, and the next checks then accept only an absent right-hand
    // side.
    const std::size_t count = m ? m->shape.rows() : 0;
    if (m && m->shape.cols() != n)
        raise(ErrorId::BadArgument, std::string("fmincon: ") + mname + " must have one column per variable (" +
                                        std::to_string(n) + "); it is " + m->shape.str() + ".");
    const std::size_t given = r ? r->numel() : 0;
    // A missing r counts as 0 values, so it is refused here whenever there are rows; the loop
    // below can therefore read r without a null test.
    if (given != count || (r && !r->shape.vector()))
        raise(ErrorId::BadArgument, std::string("fmincon: ") + rname + " must be a vector with one value per row of " +
                                        mname + " (" + std::to_string(count) + "); it is " +
                                        (r ? r->shape.str() : std::string("[]")) + ".");
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<double> row(n);
        for (std::size_t j = 0; j < n; ++j) {
            // Elements are stored column by column: in a 2 x 3 matrix, i = 1 and j = 2 read
            // element 1 + 2 * 2 = 5.
            row[j] = real_value(m, i + j * count);
            if (!std::isfinite(row[j]))
                raise(ErrorId::BadArgument, std::string("fmincon: ") + mname + " must be finite; row " +
                                                std::to_string(i + 1) + " holds " + std::to_string(row[j]) + ".");
        }
        rows.push_back(std::move(row));
        const double v = real_value(r, i);
        // Only NaN is refused on this side; infinite values pass, unlike in the matrix.
        if (std::isnan(v))
            raise(ErrorId::BadArgument,
                  std::string("fmincon: ") + rname + " must not hold NaN (row " + std::to_string(i + 1) + ").");
        rhs.push_back(v);
    }
}

std::vector<double> bound_values(const mxArray* a, std::size_t n, const char* what) {
    // Only the number of values matters, so a row and a column serve equally well.
    if (a && a->numel() != n)
        raise(ErrorId::BadArgument, std::string("fmincon: ") + what + " must have one value per variable (" +
                                        std::to_string(n) + ") or be []; it is " + a->shape.str() + ".");
    std::vector<double> v = values_of(a);
    for (double b : v)
        if (std::isnan(b))
            raise(ErrorId::BadArgument,
                  std::string("fmincon: ") + what + " must not hold NaN; use -Inf or Inf for a side without bound.");
    return v;
}

double evaluate(const Objective& o, const std::vector<double>& x, const Shape& shape) {
    // Counted before the call, so an evaluation that ends in an error is included.
    ++evaluations;
    std::vector<Held> inputs;
    // The search works on a flat vector; the objective gets it back in the shape of X0, or as
    // scalars in the order its text gave.
    if (o.whole) inputs.emplace_back(create_double(shape, x));
    else
        for (std::size_t k : o.order) inputs.emplace_back(create_scalar(x[k]));
    std::vector<mxArray*> prhs;
    for (Held& h : inputs) {
        keep(h.get());  // borrowed by the objective, released here
        prhs.push_back(h.get());
    }
    mxArray* plhs[1] = {nullptr};
    call_by_name(o.name, 1, plhs, static_cast<int>(prhs.size()), prhs.data());
    // Takes ownership at once, so the returned array is released even when the check below raises.
    const Held result(plhs[0]);
    const mxArray* r = result.get();
    // The null and marker tests come first because the later ones read the array's fields.
    if (!r || is_marker(r) || r->colon || !is_numeric(r->cls) || r->numel() != 1 || r->complex())
        raise(ErrorId::BadArgument, "fmincon: the objective '" + o.name + "' must return a real scalar; it returned " +
                                        (r && !is_marker(r) ? "a " + describe(r) : std::string("no value")) + ".");
    // NaN and infinite values are returned as they are, for the search to deal with.
    return real_value(r, 0);
}

}  // namespace

void fmincon(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    check_counts(kName, kUsage, nlhs, 2, nrhs, 4, 10);
    const mxArray* fun = defined_input(kName, prhs, 1);
    if (!is_text(fun))
        raise(ErrorId::BadArgument,
              "fmincon: FUN (input 1) must be the text of the objective, as 'rayfit(x(1),x(2))'; "
              "it is a " +
                  describe(fun) + ".");
    const mxArray* x0 = real_input(prhs, nrhs, 2, "X0");
    // From here on n is at least 1.
    if (!x0) raise(ErrorId::BadArgument, "fmincon: X0 (input 2) must hold the start point; it is empty.");
    const std::size_t n = x0->numel();
    for (std::size_t j = 0; j < n; ++j)
        if (!std::isfinite(real_value(x0, j)))
            raise(ErrorId::BadArgument, "fmincon: X0 (input 2) must be finite; x0(" + std::to_string(j + 1) + ") is " +
                                            std::to_string(real_value(x0, j)) + ".");
    for (int position : {9, 10}) {
        // Positions rise, so the first one not passed ends the check.
        if (position > nrhs) break;
        const mxArray* extra = defined_input(kName, prhs, position);
        if (extra->numel() != 0)
            raise(ErrorId::BadArgument,
                  position == 9
                      ? "fmincon: nonlinear constraints (input 9) are not supported by this host; pass []."
                      : "fmincon: options (input 10) are not supported by this host; pass [] or leave them out.");
    }

    optim::Problem p;
    p.x0 = values_of(x0);
    constraint_rows(real_input(prhs, nrhs, 3, "A"), real_input(prhs, nrhs, 4, "B"), n, "A", "B", p.A, p.b);
    constraint_rows(real_input(prhs, nrhs, 5, "AEQ"), real_input(prhs, nrhs, 6, "BEQ"), n, "AEQ", "BEQ", p.Aeq, p.beq);
    p.lb = bound_values(real_input(prhs, nrhs, 7, "LB"), n, "LB");
    p.ub = bound_values(real_input(prhs, nrhs, 8, "UB"), n, "UB");

    const std::string text = to_string(fun);
    const Objective objective = ObjectiveParser(text, n).parse();
    // Looked up once before the search, so a misspelt name is reported with the whole objective
    // text and costs no evaluation.
    if (!find_function(objective.name))
        raise(ErrorId::UndefinedFunction, "fmincon: undefined function '" + objective.name + "' in the objective '" +
                                              text + "'; load the library that provides it or correct the name.");
    const Shape shape = x0->shape;
    // The lambda refers to objective and shape, so both must stay alive until minimize() returns.
    p.f = [&objective, &shape](const std::vector<double>& x) { return evaluate(objective, x, shape); };

    optim::Result res;
    try {
        res = optim::minimize(p);
    } catch (const std::invalid_argument& e) {
        // Only this exception type is turned into a bad-argument error; others leave fmincon
        // unchanged.
        raise(ErrorId::BadArgument, e.what());
    }
    // A warning and not an error: the results below are still handed over.
    if (!res.feasible)
        warn(WarningId::General,
             "fmincon: the constraints cannot all hold; the result is the point of least "
             "violation found (largest violation " +
                 std::to_string(res.constraint_violation) + ").");

    std::vector<Held> results;
    results.emplace_back(create_double(shape, res.x));
    // With no or one output requested, only x is returned.
    if (nlhs >= 2) results.emplace_back(create_scalar(res.fval));
    hand_over(plhs, results);
}

}  // namespace wd::functions
