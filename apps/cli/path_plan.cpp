/*
 * Finds the first pair of planned files that are really one file and words it as a sentence for
 * the user. path_clash compares each output with the inputs first, then the outputs with one
 * another, using same_file for the test. The sentence is put together from writer for the output
 * at fault, overwritten for what it would destroy and remedy for the advice. An empty string means
 * that nothing clashed.
 */
#include "apps/cli/path_plan.h"

#include <system_error>

namespace wd::cli {

namespace fs = std::filesystem;

namespace {

using Role = PlannedPath::Role;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// An output as the subject of a clash.
std::string writer(const PlannedPath& p) {
    // Input roles have no wording of their own here, since path_clash passes only entries of its
    // outputs.
    switch (p.role) {
        case Role::result: return "the result of " + quoted(p.of);
        case Role::report: return "--report " + quoted(p.shown);
        case Role::compare: return "--compare " + quoted(p.shown);
        case Role::workdir: return "--workdir " + quoted(p.shown);
        case Role::exchange: return "the library's exchange file " + quoted(p.shown);
        default: return quoted(p.shown);
    }
}

// What a clash would overwrite.
std::string overwritten(const PlannedPath& p) {
    switch (p.role) {
        case Role::image: return quoted(p.shown);
        case Role::reference: return "the reference " + quoted(p.shown);
        case Role::library: return "the library file " + quoted(p.shown);
        case Role::result: return "the result " + quoted(p.shown);
        case Role::report: return "the --report page " + quoted(p.shown);
        case Role::compare: return "the --compare image " + quoted(p.shown);
        case Role::workdir: return "the working directory " + quoted(p.shown);
        case Role::exchange: return "the library's exchange file " + quoted(p.shown);
    }
    return quoted(p.shown);
}

std::string remedy(const PlannedPath& p) {
    switch (p.role) {
        case Role::result: return "choose another output with -o";
        case Role::workdir:
        case Role::exchange: return "choose another folder with --workdir";
        default: return "choose another file";
    }
}

}  // namespace

// Equal paths match even when neither file exists yet; only differing names need the file system.
// The error_code overloads turn a failed lookup into "not the same" instead of an exception.
bool same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

std::string path_clash(const std::vector<PlannedPath>& inputs, const std::vector<PlannedPath>& outputs) {
    for (const PlannedPath& out : outputs)
        for (const PlannedPath& in : inputs) {
            if (!same_file(out.path, in.path)) continue;
            // A result landing on its own input reads "the result of 'a.png' would overwrite it";
            // landing on another image, it names that image.
            const bool own = out.role == Role::result && in.role == Role::image && in.owner == out.owner;
            return writer(out) + " would overwrite " + (own ? std::string("it") : overwritten(in)) + "; " + remedy(out);
        }
    // With i below k, each pair is met once and no output is compared with itself; the earlier one
    // counts as overwritten.
    for (std::size_t k = 0; k < outputs.size(); ++k)
        for (std::size_t i = 0; i < k; ++i) {
            const PlannedPath &first = outputs[i], &out = outputs[k];
            if (!same_file(first.path, out.path)) continue;
            // Two results clash when, say, 'x/a.png' and 'y/a.png' both lead to one output name,
            // so the advice concerns the inputs.
            if (first.role == Role::result && out.role == Role::result)
                return quoted(first.of) + " and " + quoted(out.of) + " would both be written to " +
                       quoted(first.shown) + "; give inputs of different names or denoise them separately";
            if (first.role == Role::report && out.role == Role::compare)
                return "--report and --compare name the same file; choose two";
            return writer(out) + " would overwrite " + overwritten(first) + "; " + remedy(out);
        }
    return {};
}

}  // namespace wd::cli
