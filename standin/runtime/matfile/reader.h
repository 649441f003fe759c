// Reading a level-5 MAT-file: its layout checked by the walker first, then
// the values of the variables asked for, by one set of rules:
//
// - double, single and integer arrays become double arrays, uint8 ones uint8
//   (values out of 0..255 stored in another type saturate as the host's
//   conversion does), and complex arrays of any numeric class complex double;
// - a logical array holds 0 or 1: any value stored other than 0 reads as 1;
// - text stored as UTF-16 (or as numbers) is taken unit by unit; text stored
//   as UTF-8 must be valid UTF-8 with as many characters as the array
//   declares, else the file is damaged;
// - complex or logical on anything but numbers, or both at once, is damage;
//   the reserved bits of the array flags are ignored;
// - a variable the memory available cannot hold as host arrays is refused
//   with the host's out-of-memory error before any of it is allocated;
// - structures, objects, sparse matrices and function handles are refused
//   when asked for ("of a class this host cannot read");
// - of several variables with one name, the first counts.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "standin/runtime/array.h"
#include "standin/runtime/matfile/walker.h"

namespace wd::mat5 {

class File {
public:
    // The file's bytes from its start (its header read_header found of level
    // 5, in the byte order `swap` says); `shown` names it in messages. Walks
    // every tag: raises on any damage.
    File(Source& source, const std::string& shown, bool swap);

    const std::vector<Variable>& variables() const { return vars_; }
    // The first variable of that name; null when there is none.
    const Variable* find(const std::string& name) const;

    // The array the variable holds, in the current context.
    mxArray* read(const Variable& v);
    // Raises when the variable's class cannot be read or the memory cannot
    // hold it (what read checks first).
    void check_readable(const Variable& v) const;

    // Every variable, the first of each name, in file order.
    std::vector<std::pair<std::string, mxArray*>> load_all();
    // The named variables; null for those the file does not hold.
    std::vector<mxArray*> load_named(const std::vector<std::string>& names);

private:
    mxArray* decode(const Variable& v);
    void read_values(const Variable& v, const Part& part, mxClassID cls, double* out);
    std::vector<double> utf8_text(const Variable& v, const Part& part);

    Walker walker_;
    std::vector<std::unique_ptr<Source>> inflated_;
    std::vector<Variable> vars_;
};

}  // namespace wd::mat5
